# Writes what the benchmark's library with `count` imports is made of: the
# module-definition file of many.dll, which exports p1 ... pCOUNT (each
# naming the procedure `body`), and the source of dll.dll, which imports
# every one of them (a table of their addresses) and exports getB and setB.
#
#   awk -v count=N -v def=FILE -v source=FILE -f imports.awk
BEGIN {
    print "LIBRARY many.dll" > def
    print "EXPORTS" > def
    for (i = 1; i <= count; i++)
        printf "    p%d = body\n", i > def
    close(def)
    print "/* Written by bench/imports.awk: a library that imports " count " procedures. */" > source
    for (i = 1; i <= count; i++)
        printf "__declspec(dllimport) int p%d(void);\n", i > source
    print "int (*const imported[])(void) = {" > source
    for (i = 1; i <= count; i++)
        printf "    p%d,\n", i > source
    print "};" > source
    print "__declspec(dllexport) int getB(void) { return imported[0] == 0 ? 0 : 7; }" > source
    print "__declspec(dllexport) void setB(void) {}" > source
    close(source)
}
