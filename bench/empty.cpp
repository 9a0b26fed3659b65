// The smallest program the toolchain makes with dllcheck's flags: the floor
// of the size budget.
int main() {}
