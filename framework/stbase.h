// Character helpers shared by the string units.
#pragma once

// The character upper-cased by the system's fixed Windows-1252 case table.
char UpCaseChar(char c);
