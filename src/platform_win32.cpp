// platform_win32: the platform layer on Windows (Win32 and the C runtime's
// descriptors). See platform.h for the contract.
//
// Uses the Win32 interface and the C runtime's descriptors only, on
// Windows; elsewhere this file is empty.
#if defined(_WIN32)

#include "platform.h"

#endif
