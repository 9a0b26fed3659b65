// Names and paths from outside, made safe to show: printable ASCII as
// itself and every other byte as \xNN, cut where the buffer ends, never
// halfway through an escape and never with a gap. Fuzzed on the host
// (fuzz/), with any bytes.
#include "diag/diag_escape.h"

#include <string.h>

// Bytes that a terminal could take as a control: shown as \xNN.
static int hControlByte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// `length` bytes (none when it is not positive) into `text`, each as itself
// or, if a terminal could take it as a control, as \xNN: below 0x20, 0x7F,
// and every byte above `highest`; up to the first that does not fit with
// the NUL after it, so that a cut text is always the start of the whole,
// never ended halfway through an escape. Returns the bytes written.
static size_t hShow(const char *bytes, int length, char *text, size_t size, unsigned highest)
{
    static const char kHex[] = "0123456789ABCDEF";
    size_t at = 0;
    for (int i = 0; i < length; i++) {
        unsigned char c = (unsigned char)bytes[i];
        int escape = hControlByte(c) || c > highest;
        if (at + (escape ? 4 : 1) >= size)
            break;
        if (escape) {
            text[at++] = '\\';
            text[at++] = 'x';
            text[at++] = kHex[c >> 4];
            c = kHex[c & 15];
        }
        text[at++] = (char)c;
    }
    text[at] = '\0';
    return at;
}

const char *DiagName(const char *name, char *buffer, size_t size)
{
    return DiagNameOfLength(name, strlen(name), buffer, size);
}

const char *DiagNameOfLength(const char *name, size_t length, char *buffer, size_t size)
{
    static const char kEmpty[] = "(empty name)";
    if (!length) {
        name = kEmpty;
        length = sizeof kEmpty - 1;
    }
    // Only printable ASCII as itself: 0x9B and every other byte above 0x7E
    // may start a control sequence, or be half a character, on a terminal.
    size_t at = hShow(name, length < kDiagNameShown ? (int)length : kDiagNameShown, buffer, size, 0x7E);
    if (length > kDiagNameShown && at + 40 < size) {
        // "… (N bytes)", N in decimal: room enough for any N.
        char *end = buffer + at;
        memcpy(end, "\xE2\x80\xA6 (", 5);
        end += 5;
        size_t digits = 1;
        for (size_t n = length; n >= 10; n /= 10)
            digits++;
        for (size_t n = length, i = digits; i-- > 0; n /= 10)
            end[i] = (char)('0' + n % 10);
        memcpy(end + digits, " bytes)", sizeof " bytes)");
    }
    return buffer;
}

const char *DiagControlsShown(const char *bytes, int length, char *text, size_t size)
{
    hShow(bytes, length, text, size, 0xFF);
    return text;
}

const wchar_t *DiagPlainPath(const wchar_t *path)
{
    return path[0] == L'\\' && path[1] == L'\\' && path[2] == L'?' && path[3] == L'\\' ? path + 4
                                                                                  : path;
}
