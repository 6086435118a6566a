/* The ids of ORVARC's texts, dialogs and icons, and the control ids inside
 * its dialogs, that the status monitor and its tools load and use. The
 * resource compiler reads this header too: nothing but #define lines and
 * comments. A text marked "format" is a wsprintf format with the
 * arguments its comment names. */
#pragma once

/* ---- the status monitor */
#define IDS_MONITOR_TIP 1            /* format: manufacturer major, minor, revision */
#define IDS_ALREADY_RUNNING 5        /* a second copy was started */
#define IDS_MONITOR_CAPTION 6        /* caption of IDS_ALREADY_RUNNING */
#define IDS_UNSUPPORTED_SYSTEM 7     /* Windows older than the NT family 4 */
#define IDS_EXIT 26                  /* menu: exit */
#define IDS_STATUS_FILE_FAILED 32    /* the status file cannot be opened */
#define IDS_STATUS_MAPPING_FAILED 33 /* the status file cannot be mapped */
#define IDS_STATUS_VIEW_FAILED 34    /* the mapping cannot be viewed */
#define IDS_EVENT_FAILED 36          /* format: event number, system error code */
#define IDS_VIEW_LOG 39              /* menu: open the log viewer */
#define IDS_LINE_TEST 113            /* menu: line test */
#define IDS_DOWNLOAD 114             /* menu: firmware download */
#define IDS_CONFIGURATION 115        /* menu: configuration */
#define IDS_STATUS_FILE_OPENED 116   /* format: y m d h m s of the open time, the same of the newest, run count */
#define IDS_STATUS_FILE_REPAIRED 117 /* format: records kept of a damaged ring */
#define IDS_NO_LINE 222              /* suffix of the tip and the viewer's title when no line is named */
#define IDS_MULTILINK_ONE 224        /* submenu with one bundle */
#define IDS_MULTILINK_MANY 225       /* submenu with several bundles */
#define IDS_TOOL_MISSING 240         /* format: the tool library that cannot be loaded, the system error code */
#define IDS_TOOL_ENTRY_MISSING 241   /* format: the tool library, its missing entry point */
#define IDS_TOOL_FILE_MISSING 242    /* format: the tool library that is not there */
#define IDS_TOOL_NEEDS_LIBRARY 243   /* format: the tool library that needs a missing one */

/* ---- the log viewer */
#define IDS_PRINT_THREAD_FAILED 13   /* the print thread cannot be started */
#define IDS_PRINT_DOCUMENT 14        /* the print document's name, and the abort dialog's text */
#define IDS_PRINTER_FAILED 15        /* no printer device context */
#define IDS_ACTIVE 17                /* pane state of a D channel that is up; the active family in the type line */
#define IDS_PANE_D_IDLE 18           /* pane state of a D channel that is down */
#define IDS_PANE_NONE 19             /* pane state of a line without a state */
#define IDS_LOG_OFF 20               /* log button while logging is off */
#define IDS_LOG_ON 21                /* log button while logging is on */
#define IDS_CLEAR_CAPTION 23         /* caption of the clear confirmation */
#define IDS_CLEAR_QUESTION 24        /* question of the clear confirmation */
#define IDS_PANE_B_ACTIVE 38         /* pane state of a B channel in a call */
#define IDS_PANE_B_IDLE 126          /* pane state of a free B channel */
#define IDS_PANE_B_OTHER 127         /* pane state of a B channel in another state */
#define IDS_SAVE_FAILED 239          /* format: the file a save could not make or write */

/* ---- the saved log's configuration report */
#define IDS_REPORT_WINDOWS98 183
#define IDS_REPORT_WINDOWS2000 184
#define IDS_REPORT_DRIVER 185        /* format: manufacturer major (u16), minor, revision */
#define IDS_REPORT_LINE 186          /* format: line number from 1 */
#define IDS_REPORT_STATE 187         /* format: a state text */
#define IDS_REPORT_INTERFACE 188     /* format: "S/T" or "U" */
#define IDS_REPORT_BUS 189           /* format: the bus name */
#define IDS_REPORT_KIND 190          /* format: two texts, "%s, %s" */
#define IDS_REPORT_PORTS 191         /* format: number of analog ports */
#define IDS_REPORT_TONES 192         /* format: yes or no text */
#define IDS_REPORT_RESOURCES 193
#define IDS_REPORT_IRQ 194           /* format: IRQ number */
#define IDS_REPORT_MEMORY 195        /* format: first and last address */
#define IDS_REPORT_IO 196            /* format: first and last port */
#define IDS_REPORT_SWITCH 197        /* format: the "SWITCH" text */
#define IDS_REPORT_SPID 198          /* format: SPID number, SPID text */
#define IDS_REPORT_TEI_CIRCUIT 199   /* format: TEI */
#define IDS_REPORT_TEI_PACKET 200    /* format: TEI */
#define IDS_REPORT_PORT 202          /* format: port name */
#define IDS_REPORT_MSN 203           /* format: number */
#define IDS_REPORT_ENABLED 204       /* format: yes or no text */
#define IDS_REPORT_SUBADDRESS 205    /* format: subaddress */
#define IDS_REPORT_PORT_HEAD 211
#define IDS_REPORT_CODEC 212         /* format: the character 'u' or 'A' */
#define IDS_REPORT_CALL_TYPE 213     /* format: a call-type text */
#define IDS_REPORT_COM 214           /* format: COM port number */
#define IDS_REPORT_STANDBY 218       /* format: standby time */
#define IDS_CALL_TYPE_SPEECH 219
#define IDS_CALL_TYPE_AUDIO 220
#define IDS_REPORT_PMAP 236          /* format: seven numbers */
#define IDS_REPORT_FIRMWARE_BUILD 237 /* format: build */
#define IDS_REPORT_FIRMWARE 238      /* format: major, minor, build */

/* ---- the configuration applet */
#define IDS_SWITCH_FIRST 130         /* to 157: the 28 switch types' display names */
#define IDS_SWITCH_LAST 157
#define IDS_RENAME_NOT_UNIQUE 162    /* format: the new name */
#define IDS_RENAME_CAPTION 163
#define IDS_YES 164
#define IDS_NO 165
#define IDS_KIND_CARD 166            /* INFO bit 1: a bus card */
#define IDS_KIND_EXTERNAL 167
#define IDS_KIND_PASSIVE 168         /* INFO bit 0: the passive family; else IDS_ACTIVE */
#define IDS_STATE_ERROR_200 170      /* ACT 0x200 */
#define IDS_STATE_ERROR_20 171       /* ACT 0x20 */
#define IDS_STATE_ERROR_40 172       /* ACT 0x40 */
#define IDS_STATE_ERROR_100 173      /* ACT 0x100 */
#define IDS_STATE_ERROR_OTHER 174
#define IDS_NO_FREE_LINK 175
#define IDS_NOT_RUNNING 177
#define IDS_RENAME_NUMBER 180        /* format: the new name */
#define IDS_NO_DRIVER 181
#define IDS_CONFIG_WRITE_FAILED 245  /* a write or driver request of the applet was refused */
#define IDS_PROFILE_FULL 246         /* a link or longer numbers would pass the profile's 1024 bytes */
#define IDS_PROPERTIES 161           /* the tree's pop-up menu entry */
#define IDS_TREE_CHANNELS 159        /* the tree's channel group */
#define IDS_TREE_PORTS 160           /* the tree's port group (Windows 98) */
#define IDS_TREE_ROOT 182
#define IDS_TREE_ANALOG 223          /* the tree's analog-port group */

/* ---- the line test */
#define IDS_LT_REASON_FIRST 44       /* to 47: reasons 0x3301 to 0x3304 */
#define IDS_LT_REASON_OTHER 48       /* format: the reason */
#define IDS_LT_CAUSE_FIRST 49        /* to 100: causes of reasons 0x34xx */
#define IDS_LT_CAUSE_LAST 100
#define IDS_LT_REGISTER_FAILED 101
#define IDS_LT_THREAD_FAILED 102
#define IDS_LT_START 103
#define IDS_LT_READY 104
#define IDS_LT_CALLING 105
#define IDS_LT_RESULT 106
#define IDS_LT_CONNECTED 107
#define IDS_LT_DATA_GOOD 108
#define IDS_LT_DATA_BAD 109
#define IDS_LT_STOP 111
#define IDS_LT_CLOSE 112

/* ---- the multilink control */
#define IDS_ML_SETTINGS 226
#define IDS_ML_UNIT_BITS 227
#define IDS_ML_UNIT_BYTES 228
#define IDS_ML_LINK_WAITING 229
#define IDS_ML_ON 230                /* a running link; the button that adds an idle one */
#define IDS_ML_OFF 231               /* an idle link; the button that drops a running one */
#define IDS_ML_LINK_REFUSED 232      /* format: the add status */
#define IDS_ML_LINK_DIALLING 233
#define IDS_ML_NO_MULTILINK 234      /* a link the master's peer leaves no room for */
#define IDS_ML_COUNTDOWN 235         /* format: seconds */

/* ---- dialogs */
#define IDD_HIDDEN 700
#define IDD_FILTER 702
#define IDD_PRINT_ABORT 703
#define IDD_TRAY 704
#define IDD_LT_NUMBER 705
#define IDD_LT_TEST 706
#define IDD_TREE 707
#define IDD_LINE 708
#define IDD_ANALOG 709
#define IDD_NUMBERS 710
#define IDD_RENAME 711
#define IDD_PORT_NUMBERS 712
#define IDD_PROFILE 713
#define IDD_DIAL_LIST 714
#define IDD_LINK_PICKER 715
#define IDD_ENTRY_EDITOR 716
#define IDD_ANSWER_LIST 718
#define IDD_EXTRA_COMMAND 719
#define IDD_VIEWER 721
#define IDD_CHANNEL 722
#define IDD_ML_STATUS 724
#define IDD_ML_BANDWIDTH 725

/* ---- icons */
#define IDI_CLASS 101
#define IDI_LOG_LIST 32512
#define IDI_ACTIVE_FIRST 300         /* + icon state (0 to 63) */
#define IDI_IDLE_FIRST 400           /* + icon state */
#define IDI_STATE_COUNT 64

/* ---- controls: the line test */
#define IDC_LT_STATUS 1006
#define IDC_LT_CLOSE 1007
#define IDC_LT_START 1010
#define IDC_LT_NUMBER 1009
#define IDC_LT_NUMBER_CANCEL 7

/* ---- controls: the print abort dialog */
#define IDC_PRINT_TEXT 1019

/* ---- controls: the configuration applet's small dialogs */
#define IDC_RENAME_NAME 1112
#define IDC_EXTRA_COMMAND 1185
#define IDC_NUMBERS_EDIT 1109
#define IDC_NUMBERS_ADD 1106
#define IDC_NUMBERS_REMOVE 1107
#define IDC_NUMBERS_LIST 1110
#define IDC_ANALOG_TONES 1100
#define IDC_ANALOG_CODEC_A 1101
#define IDC_ANALOG_CODEC_U 1102
#define IDC_ANALOG_SPEECH 1103
#define IDC_ANALOG_AUDIO 1104
#define IDC_ANALOG_STANDBY 1115
#define IDC_ANALOG_STANDBY_SPIN 1176
#define IDC_PORT_NUMBER 1117
#define IDC_PORT_SUBADDRESS 1121
#define IDC_PORT_NUMBER_CHECK 1122
#define IDC_PORT_SUBADDRESS_CHECK 1123
#define IDC_TREE 1093
#define IDC_TREE_OPEN 1008
#define IDC_TREE_PROPERTIES 723

/* ---- controls: the log viewer (1011 to 1018 the column heads, 1020 to
 * 1046 the panes: 1020 + 9p the label, 1021 + 9p the state, then seven
 * counters) */
#define IDC_VIEWER_LOG 1000
#define IDC_VIEWER_SAVE 1001
#define IDC_VIEWER_CLEAR 1002
#define IDC_VIEWER_PRINT 1003
#define IDC_VIEWER_FILTER 1004
#define IDC_VIEWER_CLOSE 1005
#define IDC_VIEWER_HEAD_FIRST 1011
#define IDC_VIEWER_PANE_FIRST 1020
#define IDC_VIEWER_SCROLL 1084
#define IDC_VIEWER_LIST 1168         /* made by the viewer, not in the template */
#define IDC_CHANNEL_LIST 1167

/* ---- controls: the filter dialog (1047 + row + 4 * bit the checks) */
#define IDC_FILTER_CHECK_FIRST 1047
#define IDC_FILTER_LINE 1075
#define IDC_FILTER_OK 1072
#define IDC_FILTER_CANCEL 1071
#define IDC_FILTER_GROUP_END 1073

/* ---- controls: the multilink status dialog (1193 to 1212 its bandwidth
 * section, which ends at the bottom of 1212 and lies below 1216; 1189 and
 * 1190 lie below 1188) */
#define IDC_ML_LINKS 1136
#define IDC_ML_NAME 1188
#define IDC_ML_PORT_LABEL 1189
#define IDC_ML_PORT 1190
#define IDC_ML_BANDWIDTH 1192
#define IDC_ML_SECTION_FIRST 1193
#define IDC_ML_SECTION_END 1212
#define IDC_ML_SENT 1214
#define IDC_ML_RECEIVED 1216
#define IDC_ML_ACTION 1217
#define IDC_ML_UNIT 1218

/* ---- controls: the line dialog */
#define IDC_LINE_RENAME 1095
#define IDC_LINE_NAME 1096
#define IDC_LINE_SWITCH 1097
#define IDC_LINE_SPID1 1098
#define IDC_LINE_SPID2 1099
#define IDC_LINE_CIRCUIT_TEI 1113
#define IDC_LINE_PACKET_TEI 1118
#define IDC_LINE_INTERFACE 1160
#define IDC_LINE_STATUS 1161
#define IDC_LINE_PORTS 1162
#define IDC_LINE_TONES 1163
#define IDC_LINE_BUS 1164
#define IDC_LINE_RESOURCES 1165
#define IDC_LINE_TYPE 1166
#define IDC_LINE_CIRCUIT_SPIN 1169
#define IDC_LINE_POINT_TO_POINT 1170
#define IDC_LINE_PACKET_SPIN 1171
#define IDC_LINE_X25 1174
#define IDC_LINE_EXTRA 1186
#define IDC_LINE_NUMBERS 1219

/* ---- controls: the multilink bandwidth dialog */
#define IDC_BW_ADD_PERCENT 1116
#define IDC_BW_DROP_PERCENT 1120
#define IDC_BW_ADD_PERCENT_SPIN 1173
#define IDC_BW_DROP_PERCENT_SPIN 1177
#define IDC_BW_ADD_PERIOD_SPIN 1178
#define IDC_BW_ADD_PERIOD 1180
#define IDC_BW_DROP_PERIOD 1182
#define IDC_BW_DROP_PERIOD_SPIN 1184

/* ---- controls: the channel profile dialog */
#define IDC_PROFILE_NUMBER 1124
#define IDC_PROFILE_NUMBER_FILTER 1125
#define IDC_PROFILE_SUBADDRESS 1126
#define IDC_PROFILE_DIAL 1127
#define IDC_PROFILE_PROTOCOL 1128
#define IDC_PROFILE_SUBADDRESS_FILTER 1129
#define IDC_PROFILE_ANSWER 1130
#define IDC_PROFILE_MULTILINK 1131
#define IDC_PROFILE_LINKS 1132

/* ---- controls: the answer and dial lists (the dial list also has the
 * bandwidth controls 1116 to 1184 above) */
#define IDC_LINKS_AUTO_BANDWIDTH 1133
#define IDC_LINKS_LIST 1136
#define IDC_LINKS_EDIT 1137
#define IDC_LINKS_REMOVE 1138
#define IDC_LINKS_ADD 1139

/* ---- controls: the link picker and the entry editor */
#define IDC_PICKER_LINK 1140
#define IDC_ENTRY_NUMBER 1141
#define IDC_ENTRY_NUMBER_FILTER 1142
#define IDC_ENTRY_SUBADDRESS 1143
#define IDC_ENTRY_SUBADDRESS_FILTER 1144
#define IDC_ENTRY_CALL_NUMBER 1145
#define IDC_ENTRY_CALL_SUBADDRESS 1146
