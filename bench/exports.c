/* The one procedure behind every export of the benchmark's export-table
   libraries (exports.awk). */
int body(void) { return 0; }
