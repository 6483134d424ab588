cmake_minimum_required(VERSION 3.25)
# Fails unless EXECUTABLE imports nothing but DLLs that Windows always takes from its own
# folder, so that no DLL put beside the program is ever loaded in their place:
# - kernel32.dll, advapi32.dll and msvcrt.dll are Known DLLs (HKLM\SYSTEM\CurrentControlSet\
#   Control\Session Manager\KnownDLLs) on every Windows the programs run on: the loader maps
#   them from the system's own section objects and never searches for them;
# - ntdll.dll is mapped into every process by the kernel before any search.
# Any other DLL, wintrust.dll among them, is not a Known DLL: a program loads it at run time
# with load_system_library (src/base/system_library_win32.h), never by import.
execute_process(COMMAND ${OBJDUMP} -p ${EXECUTABLE} OUTPUT_VARIABLE dump RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${OBJDUMP} could not read ${EXECUTABLE}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${dump}")
if(NOT imports)
  message(FATAL_ERROR "no imports found in ${EXECUTABLE}: not a PE file?")
endif()
set(system_dlls kernel32.dll advapi32.dll msvcrt.dll ntdll.dll)
foreach(entry IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${entry}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll IN_LIST system_dlls)
    message(FATAL_ERROR "${EXECUTABLE} imports ${dll}, which Windows may load from beside the "
      "program; load it with load_system_library instead")
  endif()
  message(STATUS "imports ${dll}")
endforeach()
