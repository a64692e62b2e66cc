/*
 * Forwards single-character upper-casing to the run-time library's code-page routine.
 */
#include "framework/stbase.h"

#include "platform/rtl/codepage.h"

char UpCaseChar(char c) { return AnsiUpCaseChar(c); }
