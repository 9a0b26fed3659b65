/* The least a check of dll.dll costs: load it twice, look up getB and setB
   each time, release it. The benchmark runs this beside dllcheck.exe. */
#include <windows.h>

int main(void)
{
    for (int i = 0; i < 2; i++) {
        HMODULE lib = LoadLibraryA("dll.dll");
        if (!lib)
            return 1;
        FARPROC getb = GetProcAddress(lib, "getB");
        FARPROC setb = GetProcAddress(lib, "setB");
        FreeLibrary(lib);
        if (!getb || !setb)
            return 2;
    }
    return 0;
}
