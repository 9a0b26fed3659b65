/* The reference of the cause search: only tries to load dll.dll twice, as
   dllcheck's two routes do, and releases it where it loaded. Wine's loader
   itself tries every import of a library that fails to load, so what a run of
   dllcheck costs beyond this program is its own search for the causes. */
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
