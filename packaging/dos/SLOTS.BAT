@ECHO OFF
REM SLOTS.BAT: installs this hour's slot files in C:\SLOTS.
REM KUTAVRIN's output goes to a file, so that a failure never waits for a
REM key. RESULT.TXT tells how the last run ended; KUTAVRIN.LOG keeps each
REM failure's report after a DIR line that gives its date and time.
C:
CD \SLOTS
KUTAVRIN > KUTAVRIN.OUT
IF ERRORLEVEL 255 GOTO FAILED
ECHO ok> RESULT.TXT
GOTO END
:FAILED
ECHO failed> RESULT.TXT
DIR KUTAVRIN.OUT >> KUTAVRIN.LOG
TYPE KUTAVRIN.OUT >> KUTAVRIN.LOG
:END
