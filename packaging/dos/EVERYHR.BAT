@ECHO OFF
REM EVERYHR.BAT: runs SLOTS.BAT about every ten minutes, until Ctrl-C.
REM Needs a CHOICE that has /T: MS-DOS 6 or later, or FreeDOS. DOSBox's
REM CHOICE has no /T and waits for a key: there, start SLOTS.BAT from the
REM host instead.
:AGAIN
CALL SLOTS
FOR %%I IN (1 2 3 4 5 6) DO CHOICE /C:X /T:X,99 /N > NUL
GOTO AGAIN
