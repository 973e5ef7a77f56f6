// The process entry point. What the command line means is the platform's
// affair: the DOS program ignores its command tail.
#include "errors/errors.h"
#include "platform/platform.h"
#include "slots/slots.h"

int main(int argc, char** argv) {
    system_services.take_command_line(argc, argv);
    prepare_process();
    run_slots();
}
