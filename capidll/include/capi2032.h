/* COMMON-ISDN-API 2.0 for Windows: the exports of CAPI2032.DLL, with the
   standard's argument lists and calling convention. Applications include
   this after windows.h and link against the DLL's import library. */
#pragma once

#include <windows.h>

#ifdef CAPI2032_BUILD
#define CAPI2032_API __declspec(dllexport)
#else
#define CAPI2032_API __declspec(dllimport)
#endif

#ifdef __cplusplus
extern "C" {
#endif

CAPI2032_API DWORD APIENTRY CAPI_REGISTER(DWORD MessageBufferSize, DWORD maxLogicalConnection,
                                          DWORD maxBDataBlocks, DWORD maxBDataLen, DWORD* pApplID);
CAPI2032_API DWORD APIENTRY CAPI_RELEASE(DWORD ApplID);
CAPI2032_API DWORD APIENTRY CAPI_PUT_MESSAGE(DWORD ApplID, LPVOID pCAPIMessage);
CAPI2032_API DWORD APIENTRY CAPI_GET_MESSAGE(DWORD ApplID, LPVOID* ppCAPIMessage);
CAPI2032_API DWORD APIENTRY CAPI_WAIT_FOR_SIGNAL(DWORD ApplID);
CAPI2032_API DWORD APIENTRY CAPI_GET_MANUFACTURER(char* SzBuffer);
CAPI2032_API DWORD APIENTRY CAPI_GET_VERSION(DWORD* pCAPIMajor, DWORD* pCAPIMinor,
                                             DWORD* pManufacturerMajor, DWORD* pManufacturerMinor);
CAPI2032_API DWORD APIENTRY CAPI_GET_SERIAL_NUMBER(char* SzBuffer);
CAPI2032_API DWORD APIENTRY CAPI_GET_PROFILE(LPVOID SzBuffer, DWORD CtrlNr);
CAPI2032_API DWORD APIENTRY CAPI_INSTALLED(void);

/* The adapter's own functions. */
CAPI2032_API DWORD APIENTRY CAPI_MANUFACTURER_LOOPBACK(DWORD CardIndex);
CAPI2032_API DWORD APIENTRY CAPI_MANUFACTURER_GET_CARD_NUM(void);
CAPI2032_API DWORD APIENTRY CAPI_MANUFACTURER_GET_CARD_NAME(DWORD CardIndex, char* Buffer,
                                                            DWORD BufferSize);

#ifdef __cplusplus
}
#endif
