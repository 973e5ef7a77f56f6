// The process entry point. The command line is not looked at.
#include "errors/errors.h"
#include "slots/slots.h"

int main() {
    prepare_process();
    run_slots();
}
