/*
 * Builds the plug-in's dialogs as plain data: each template function returns a fresh
 * DialogTemplate holding a number, caption, font, size, style and a list of control rows.
 * AddPluginTemplates hands them to a resource module, so that dialog code can refer to a template
 * by its IDD number and to a control by its IDC number. A row's number must therefore match the
 * one the dialog class binds, as CDBParamDlg::DoDataExchange does for the settings fields.
 */
#include "res/templates.h"

using zur::ControlKind;
using zur::ControlTemplate;
using zur::DialogTemplate;
namespace st = zur::style;

namespace {
constexpr std::uint32_t kDialogStyle = st::kPopup | st::kCaption | st::kSysMenu | st::kModalFrame;
// Common to the four edits of the settings dialog; the password row adds kPassword to it.
constexpr std::uint32_t kEditStyle = st::kBorder | st::kAutoHScroll | st::kTabStop;
constexpr std::uint32_t kPickerStyle = st::kUpDown | st::kLongDate | st::kRightAlign | st::kTabStop;
} // namespace

// The list ends at 7 + 151 = 158 and the button column runs from 167 to 217, inside the width of
// 222. Widening the list by more than 9 would run it into the buttons.
DialogTemplate OutLocalDataTemplate() {
    return DialogTemplate{
        IDD_OUTLOCALDATA, "导出本地数据", "宋体", 9, 0, 0, 222, 174, kDialogStyle,
        {
            {zur::kNoControlId, ControlKind::Static, "站点列表", 9, 5, 33, 8, 0},
            {IDC_STATION_LIST, ControlKind::ListBox, "", 7, 17, 151, 103,
             st::kOwnerDrawFixed | st::kHasStrings | st::kVScroll | st::kBorder | st::kNotify |
                 st::kNoIntegralHeight | st::kTabStop | st::kCheckRows},
            {IDC_SELECT_ALL, ControlKind::PushButton, "全选", 167, 18, 50, 14, st::kTabStop},
            {IDC_CLEAR_ALL, ControlKind::PushButton, "放弃", 167, 39, 50, 14, st::kTabStop},
            {IDOK, ControlKind::DefPushButton, "导出数据", 167, 61, 50, 14, st::kTabStop},
            {IDCANCEL, ControlKind::PushButton, "退出", 167, 80, 50, 14, st::kTabStop},
            {zur::kNoControlId, ControlKind::Static, "起始时间", 9, 133, 33, 8, 0},
            {IDC_START_PICKER, ControlKind::DateTimePicker, "", 47, 129, 112, 15, kPickerStyle},
            {zur::kNoControlId, ControlKind::Static, "结束时间", 9, 155, 33, 8, 0},
            {IDC_END_PICKER, ControlKind::DateTimePicker, "", 47, 152, 112, 15, kPickerStyle},
        }};
}

// The button's lower edge is at 21 + 16 = 37 of a height of 39, so a further row needs a taller
// window.
DialogTemplate ProgressShowTemplate() {
    // Not visible when created: the export dialog shows it once configured.
    return DialogTemplate{IDD_PROGRESSSHOW, "进度显示", "宋体", 7, 0, 0, 187, 39, kDialogStyle,
                          {
                              {IDC_STOP, ControlKind::PushButton, "停止", 69, 21, 52, 16,
                               st::kTabStop},
                              {IDC_PROGRESS, ControlKind::ProgressBar, "Progress1", 11, 4, 167,
                               15, st::kThinBorder},
                          }};
}

// The group box ends at 2 + 258 = 260, just short of the buttons at 264, and encloses the four
// edits. The check box lies below it, at 60, because the box ends at 53.
DialogTemplate DBParamTemplate() {
    return DialogTemplate{
        IDD_DBPARAM, "数据库相关参数设置", "宋体", 9, 0, 0, 320, 76, kDialogStyle,
        {
            {IDCANCEL, ControlKind::PushButton, "退出", 264, 23, 50, 14, st::kTabStop},
            {IDOK, ControlKind::DefPushButton, "确认", 264, 6, 50, 14, st::kTabStop},
            {zur::kNoControlId, ControlKind::Static, "数据库源", 8, 17, 33, 8, 0},
            {IDC_SOURCE_NAME, ControlKind::Edit, "", 65, 14, 59, 14, kEditStyle},
            {zur::kNoControlId, ControlKind::Static, "登录用户名", 8, 34, 41, 8, 0},
            {IDC_USER_NAME, ControlKind::Edit, "", 65, 32, 59, 14, kEditStyle},
            {zur::kNoControlId, ControlKind::Static, "登录口令", 136, 34, 33, 8, 0},
            {IDC_PASSWORD, ControlKind::Edit, "", 193, 32, 59, 14, kEditStyle | st::kPassword},
            {zur::kNoControlId, ControlKind::Static, "前缀名", 136, 17, 52, 8, 0},
            {IDC_TABLE_PREFIX, ControlKind::Edit, "", 193, 14, 59, 14, kEditStyle},
            {zur::kNoControlId, ControlKind::GroupBox, "数据源相关参数", 2, 2, 258, 51, 0},
            {IDC_SAVE_ABNORMAL, ControlKind::CheckBox, "异常数据写库", 7, 60, 64, 10,
             st::kAutoCheck | st::kTabStop},
        }};
}

void AddPluginTemplates(zur::CResourceModule& module) {
    module.AddDialog(OutLocalDataTemplate());
    module.AddDialog(ProgressShowTemplate());
    module.AddDialog(DBParamTemplate());
}
