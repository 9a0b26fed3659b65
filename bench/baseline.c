/* The least a check of dll.dll costs: load it twice, look up getB and setB
   each time, release it. The benchmark runs this beside dllcheck.exe.
   Built with -DWITH_USER32 it also imports USER32 (one MapVirtualKeyA call,
   as dllcheck's key translation makes), to show what that import costs:
   under Wine, loading USER32 is a large part of a small program's start. */
#include <windows.h>

int main(void)
{
#ifdef WITH_USER32
    MapVirtualKeyA('A', MAPVK_VK_TO_CHAR);
#endif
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
