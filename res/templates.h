// The plug-in's three dialog templates, as data.
#pragma once

#include "platform/core/resource.h"

constexpr int IDD_OUTLOCALDATA = 1001;
constexpr int IDD_PROGRESSSHOW = 1002;
constexpr int IDD_DBPARAM = 1003;

// The customary dialog numbers for confirm and cancel. The export and settings templates both use
// them, so a control number identifies a control only together with its dialog.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;

// Export dialog
constexpr int IDC_START_PICKER = 1135;
constexpr int IDC_END_PICKER = 1142;
constexpr int IDC_STATION_LIST = 1201;
constexpr int IDC_SELECT_ALL = 1202;
constexpr int IDC_CLEAR_ALL = 1203;
// Progress window
constexpr int IDC_PROGRESS = 4004;
// The progress window's only button: its template has no IDOK or IDCANCEL row.
constexpr int IDC_STOP = 4005;
// Settings dialog
constexpr int IDC_SOURCE_NAME = 1005;
constexpr int IDC_USER_NAME = 1006;
constexpr int IDC_PASSWORD = 1007;
constexpr int IDC_TABLE_PREFIX = 1008;
constexpr int IDC_SAVE_ABNORMAL = 1009;

zur::DialogTemplate OutLocalDataTemplate();
zur::DialogTemplate ProgressShowTemplate();
zur::DialogTemplate DBParamTemplate();

void AddPluginTemplates(zur::CResourceModule& module);
