/* The update dialog's template and controls (orvaupg.rc). */
#pragma once

#define IDD_UPDATE 100
#define IDC_ADAPTER 1001
#define IDC_FILE 1002
#define IDC_BROWSE 1003
#define IDC_FILE_INFO 1004
#define IDC_PROGRESS 1005
#define IDC_STATUS 1006
