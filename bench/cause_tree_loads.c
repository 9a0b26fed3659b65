/* The reference of the cause search's figures: loads dll.dll twice, as the
   program's two routes do, whether or not it loads. Wine's loader itself
   tries every import of a library that fails to load, so what a run of the
   program costs beyond this is the cause search. */
#include <windows.h>

int main(void)
{
    for (int i = 0; i < 2; i++) {
        HMODULE lib = LoadLibraryA("dll.dll");
        if (lib)
            FreeLibrary(lib);
    }
    return 0;
}
