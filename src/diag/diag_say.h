// Inside the findings: one line on standard error, as every finding is told.
#pragma once

// "dllcheck: <route> route: <finding>", formatted printf-style.
void DiagSay(const char *route, const char *format, ...);
