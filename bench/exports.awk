# Writes a module-definition file for a library with `count` exports, none of
# them getB or setB nor close to either, all naming one procedure: C names
# with and without a get/set prefix, and C++-mangled names, as a large
# library mixes them.
#
#   awk -v count=N -v out=FILE [-v found=1] -f exports.awk
#
# With found=1 the library also exports getB and setB: the same library to
# load, without a near-miss scan.
BEGIN {
    print "EXPORTS" > out
    if (found) {
        print "    getB = body" > out
        print "    setB = body" > out
    }
    for (i = 1; i <= count; i++) {
        kind = i % 4
        if (kind == 0)      printf "    get_item_%d = body\n", i > out
        else if (kind == 1) printf "    set_item_%d = body\n", i > out
        else if (kind == 2) { name = "item" i; printf "    _Z%d%sv = body\n", length(name), name > out }
        else                printf "    Item%d = body\n", i > out
    }
    close(out)
}
