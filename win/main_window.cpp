/*
 * Drives one window from a single thread: messages enter through windowProc and handle(), become
 * calls to the controller, and the controller's answers come back as listener calls such as
 * connected(), phase() and finished(), which rewrite the labels. An upgrade runs inside
 * upgradeClicked(), so those listener calls pump messages themselves to keep the window alive, and
 * the poll timer is off meanwhile. Each change of text or visibility goes through setText() or
 * setVisible(), which call fitContents() to grow the window and layout() to place the controls.
 * create() must succeed before takeFile() or run() is called.
 */
#include "main_window.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "resource.h"
#include "safe_text.h"
#include "texts.h"

#ifndef WM_DPICHANGED
// Headers that target older systems may lack this message, yet handle() has a case for it.
#define WM_DPICHANGED 0x02E0
#endif

namespace {

const UINT_PTR PollTimer = 1;
// The timer that calls controller->poll() runs at this pace; busy() stops it for the length of an
// upgrade and starts it again afterwards.
const UINT PollPeriodMs = 300;
const wchar_t *const QuestionClass = L"VeskUpdaterQuestion";

// Room, in pixels at 96 DPI.  The window opens at least LeastWidth wide;
// the reason line is ReasonWidthChars average characters wide, so that it
// wraps into a few lines rather than a tall column.
const int LeastWidth = 360;
const int ReasonWidthChars = 56;
// Room the system takes beside a title: icon, buttons, margins.
const int TitleChrome = 160;
// These lengths go through scaled() before use, so at 144 DPI a margin of 11 becomes 17 real
// pixels.
const int Margin = 11;
const int Spacing = 6;
const int ButtonPadding = 12;
const int ButtonLeast = 23;
const int BarLeast = 150;
const int BarHeight = 20;
// The chooser's arrow and its edges beside the widest entry.
const int ChooserChrome = 36;
const int ChooserDropRows = 8;
const int QuestionWidth = 360;
const int BaseDpi = 96;

// Where the last firmware file was chosen, where QSettings keeps it on Windows.
const wchar_t *const SettingsKey = L"Software\\vesk\\vesk-updater";
const wchar_t *const LastFolderValue = L"lastFolder";

// The texts of the device side's failure records are translated in their
// own context, shared with the catalogue.
const char *const OutcomeContext = "upgrade";

// What the reason line tells of.
enum ReasonKind { NoReason = 0, OpenReason, RefusalReason, UpgradeReason };

// A length of -1 takes text up to its NUL, while any other length takes exactly that many bytes,
// with no terminator needed. Null text, zero length and a failed conversion all give an empty
// string.
std::wstring wide(const char *text, int length = -1)
{
    if (!text || length == 0)
        return std::wstring();
    // Bytes that are no UTF-8 show as U+FFFD.
    int n = MultiByteToWideChar(CP_UTF8, 0, text, length, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring out((size_t)n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, length, &out[0], n);
    // With length -1 the system counts the NUL in n, so "abc" gives n = 4 and a string that ends
    // in a NUL character. Cutting at wcslen leaves the 3 real characters, which matters once the
    // result is compared or joined to other text.
    if (length < 0)
        out.resize(wcslen(out.c_str()));
    return out;
}

std::string utf8(const std::wstring &text)
{
    if (text.empty())
        return std::string();
    // The size is passed explicitly, so n counts no terminator and the string needs no trimming
    // afterwards, unlike in wide().
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string out((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), &out[0], n, nullptr, nullptr);
    return out;
}

// The English text is itself the key into the catalogue, within the context "MainWindow".
// Rewording a literal here without the same change in the catalogue breaks its link to the
// translation.
std::wstring tr(const char *text)
{
    return wide(win_text("MainWindow", text));
}

std::wstring trUnit(const char *text)
{
    return wide(win_text("UnitList", text));
}

// The catalogue's "%1", "%2", ... filled in one pass, so that a value that
// holds "%2" itself stays as it is.
std::wstring arg(const std::wstring &format, std::initializer_list<std::wstring> values)
{
    std::vector<std::wstring> v(values);
    std::wstring out;
    for (size_t i = 0; i < format.size(); i++) {
        // Only one digit is read, and a number beyond the given values stays in the text as it
        // stands. With two values, "%1 at %2" is filled in whole, while "%3" would be copied
        // literally.
        if (format[i] == L'%' && i + 1 < format.size() && format[i + 1] >= L'1' && format[i + 1] <= L'9' &&
            (size_t)(format[i + 1] - L'1') < v.size()) {
            out += v[(size_t)(format[i + 1] - L'1')];
            i++;
        } else {
            out += format[i];
        }
    }
    return out;
}

bool german()
{
    return win_texts_used() == win_texts_de;
}

// A file's size as the Qt window says it (QLocale::formattedDataSize):
// bytes with their group separator, else two decimals of a binary unit.
std::wstring formatSize(uint64_t bytes)
{
    const bool de = german();
    wchar_t text[64];
    // Below 1024 the count is exact, and only 1000 to 1023 need a separator: 1023 gives "1,023
    // bytes", or "1.023 Byte" in German. The %03u keeps the zeros, so 1005 does not turn into
    // "1,5".
    if (bytes < 1024) {
        if (bytes >= 1000)
            swprintf(text, 64, L"%u%ls%03u %ls", (unsigned)(bytes / 1000), de ? L"." : L",", (unsigned)(bytes % 1000),
                     de ? L"Byte" : L"bytes");
        else
            swprintf(text, 64, L"%u %ls", (unsigned)bytes, de ? L"Byte" : L"bytes");
        return text;
    }
    static const wchar_t *const units[] = { L"KiB", L"MiB", L"GiB", L"TiB", L"PiB", L"EiB" };
    int power = 0;
    double value = (double)bytes;
    // At least 1024 bytes arrive here, so the loop runs at least once and units[power - 1] is a
    // valid index. For 5242880 bytes two divisions leave 5.0 with power 2, shown as "5.00 MiB".
    // The limit of 6 keeps the index within the six units.
    while (value >= 1024.0 && power < 6) {
        value /= 1024.0;
        power++;
    }
    swprintf(text, 64, L"%.2f %ls", value, units[power - 1]);
    std::wstring out = text;
    if (de)
        std::replace(out.begin(), out.end(), L'.', L',');
    return out;
}

// A button shows '&' as a mnemonic unless it is doubled.
std::wstring buttonText(const std::wstring &text)
{
    std::wstring out;
    for (wchar_t c : text) {
        out += c;
        if (c == L'&')
            out += L'&';
    }
    return out;
}

// The text as the control holds it, so a button's '&' comes back doubled. The length asked for
// first may be larger than the real one, so the string is cut to the count that GetWindowTextW
// returns.
std::wstring windowText(HWND control)
{
    int n = GetWindowTextLengthW(control);
    std::wstring text((size_t)n + 1, L'\0');
    n = GetWindowTextW(control, &text[0], n + 1);
    text.resize((size_t)(n < 0 ? 0 : n));
    return text;
}

// A text shorter than the start compares unequal, so it needs no length check of its own; an empty
// start matches any text.
bool startsWith(const std::wstring &text, const std::wstring &start)
{
    return text.compare(0, start.size(), start) == 0;
}

// Looks at the last four characters only and ignores case, so "FW.BIN" passes and "fw.bin.txt"
// does not. An empty path, as dropped() has when several files come at once, fails on the length.
bool isFirmwareFile(const std::wstring &path)
{
    if (path.size() < 4)
        return false;
    std::wstring end = path.substr(path.size() - 4);
    return CompareStringOrdinal(end.c_str(), 4, L".bin", 4, TRUE) == CSTR_EQUAL;
}

bool isFolder(const std::wstring &path)
{
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// The first call returns the room needed with the terminator, the second the length without it:
// for a result of 10 characters, 11 and then 10. The resize therefore drops the NUL. If the system
// cannot resolve the path, it is returned unchanged.
std::wstring fullPath(const std::wstring &path)
{
    DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0)
        return path;
    std::wstring out(n, L'\0');
    n = GetFullPathNameW(path.c_str(), n, &out[0], nullptr);
    out.resize(n);
    return out;
}

// Accepts both slash directions, drops the separator itself, and gives an empty string for a bare
// file name, which takeFile() reads as nothing to remember.
std::wstring folderOf(const std::wstring &path)
{
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

std::wstring nameOf(const std::wstring &path)
{
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(cut + 1);
}

// Gives the device side's fixed texts in the user's language: the
// catalogue's own, which live as long as the program.
const char *translateOutcome(const char *text, void *)
{
    return win_text(OutcomeContext, text);
}

// How a unit is named to the user: its serial, else its path; and where.
std::wstring unitName(const vesk_unit &unit)
{
    char text[SAFE_UTF8_MAX];
    if (unit.serial[0])
        safe_wide_utf8(unit.serial, text, sizeof text);
    else
        safe_narrow(unit.path, text, sizeof text);
    return wide(text);
}

std::wstring unitLocation(const vesk_unit &unit)
{
    char text[UNIT_LOCATION_MAX];
    safe_narrow(unit.location, text, sizeof text);
    return wide(text);
}

// The system's per-monitor DPI calls, where it has them (Windows 10 1607 on).
template <typename F> F user32(const char *name)
{
    // Looked up at run time, so that the program still starts on a system without the function;
    // the result is then null and each caller tests it. The cast through void (*)(void) is the
    // neutral step between two unrelated function types.
    return reinterpret_cast<F>(reinterpret_cast<void (*)(void)>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}
// These must match the signatures user32 exports exactly: the cast in user32() hides a wrong
// parameter or calling convention from the compiler.
typedef UINT(WINAPI *DpiForWindowFn)(HWND);
typedef BOOL(WINAPI *ParametersForDpiFn)(UINT, UINT, PVOID, UINT, UINT);
typedef BOOL(WINAPI *AdjustForDpiFn)(LPRECT, DWORD, BOOL, DWORD, UINT);
typedef BOOL(WINAPI *BlockReasonFn)(HWND, LPCWSTR);
typedef BOOL(WINAPI *UnblockFn)(HWND);

UINT systemDpi()
{
    HDC dc = GetDC(nullptr);
    int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSX) : BaseDpi;
    if (dc)
        ReleaseDC(nullptr, dc);
    return dpi > 0 ? (UINT)dpi : BaseDpi;
}

// The window's own DPI where the system can tell it, else the one of the whole screen. The static
// pointer is looked up on the first call only. A result of 0, for no window or a failed call, also
// falls back to systemDpi().
UINT dpiOf(HWND hwnd)
{
    static const DpiForWindowFn forWindow = user32<DpiForWindowFn>("GetDpiForWindow");
    UINT dpi = forWindow && hwnd ? forWindow(hwnd) : 0;
    return dpi ? dpi : systemDpi();
}

// The system's fonts for `dpi`.
NONCLIENTMETRICSW metricsFor(UINT dpi)
{
    static const ParametersForDpiFn forDpi = user32<ParametersForDpiFn>("SystemParametersInfoForDpi");
    NONCLIENTMETRICSW m;
    ZeroMemory(&m, sizeof m);
    m.cbSize = sizeof m;
    if (forDpi && forDpi(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0, dpi))
        return m;
    // The failed call may have written into the structure, so it is cleared and its size set again
    // before the older call.
    ZeroMemory(&m, sizeof m);
    m.cbSize = sizeof m;
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof m, &m, 0)) {
        m.lfMessageFont.lfHeight = -12;
        m.lfCaptionFont.lfHeight = -12;
        m.lfCaptionFont.lfWeight = FW_BOLD;
        wcscpy(m.lfMessageFont.lfFaceName, L"Segoe UI");
        wcscpy(m.lfCaptionFont.lfFaceName, L"Segoe UI");
    }
    // Given for the system's DPI: scaled to this monitor's.
    UINT sys = systemDpi();
    // The older call knows one DPI for the whole system. A height of -12 at a system DPI of 96
    // becomes -18 on a monitor at 144. Only the two fonts this window uses are converted; the
    // other members keep the system's scale.
    m.lfMessageFont.lfHeight = MulDiv(m.lfMessageFont.lfHeight, (int)dpi, (int)sys);
    m.lfCaptionFont.lfHeight = MulDiv(m.lfCaptionFont.lfHeight, (int)dpi, (int)sys);
    return m;
}

void log(const wchar_t *text)
{
    fprintf(stderr, "%s\n", utf8(text).c_str());
}

} // namespace

MainWindow::MainWindow() = default;

// After an ordinary close WM_NCDESTROY has already cleared hwnd, so DestroyWindow runs here only
// if the window still stands. The fonts go last, because the controls use them until the window is
// destroyed.
MainWindow::~MainWindow()
{
    log(L"Window Exiting");
    // The handle is closed while the device side's state still stands.
    controller.reset();
    if (hwnd)
        DestroyWindow(hwnd);
    if (font)
        DeleteObject(font);
    if (captionFont)
        DeleteObject(captionFont);
}

// Returns false as soon as a class or the window cannot be made, which leaves GetLastError() for
// the caller to print. The order inside matters: the controls must exist before useDpi() gives
// them fonts, and the fonts before anything can be measured.
bool MainWindow::create(HINSTANCE inst, int show)
{
    instance = inst;
    WNDCLASSEXW wc;
    ZeroMemory(&wc, sizeof wc);
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    wc.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    wc.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    wc.lpszClassName = VESK_WINDOW_CLASS;
    if (!RegisterClassExW(&wc))
        return false;
    // The same structure serves the second class; only the procedure and the name differ, so the
    // question has the window's colours, icon and cursor.
    wc.lpfnWndProc = questionProc;
    wc.lpszClassName = QuestionClass;
    if (!RegisterClassExW(&wc))
        return false;
    accelerators = LoadAcceleratorsW(instance, MAKEINTRESOURCEW(IDR_ACCELERATORS));

    title = L"vesk-updater";
    // The controller's listener is this window: it must exist before any
    // poll, and the window before the controller says anything.
    hwnd = CreateWindowExW(WS_EX_CONTROLPARENT | WS_EX_ACCEPTFILES, VESK_WINDOW_CLASS, title.c_str(),
                           WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                           CW_USEDEFAULT, nullptr, nullptr, instance, this);
    if (!hwnd)
        return false;
    controller.reset(new WindowController(this));
    buildControls();
    useDpi(dpiOf(hwnd));

    // At least LeastWidth wide, and as wide and high as the texts want.
    int wide = std::max(scaled(LeastWidth), leastContentWidth());
    SIZE frame = frameFor(wide, contentHeight(wide));
    SetWindowPos(hwnd, nullptr, 0, 0, frame.cx, frame.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // The size set above leaves the title out of account; this call widens the window for it and
    // places the controls.
    fitContents();

    DragAcceptFiles(hwnd, TRUE);
    // Started only now, when the controller and all the controls a poll may touch exist.
    SetTimer(hwnd, PollTimer, PollPeriodMs, nullptr);
    ShowWindow(hwnd, show);
    UpdateWindow(hwnd);
    SetFocus(loadButton);
    return true;
}

// Makes the controls with no size or place: layout() gives them both once useDpi() has chosen a
// font, and until then setText() changes texts without any layout. The order of creation is also
// the order of the Tab key: Load File, Upgrade, chooser. Controls made without WS_VISIBLE take no
// room until they are shown.
void MainWindow::buildControls()
{
    // For a child window the menu argument carries the control's ID, which later arrives in
    // command() and which the tests read.
    auto child = [this](const wchar_t *cls, DWORD style, int id) {
        return CreateWindowExW(0, cls, L"", WS_CHILD | style, 0, 0, 0, 0, hwnd,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    };
    status = child(WC_STATICW, WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOPREFIX, IDC_STATUS);
    setText(status, tr("Disconnected"));

    progressBar = child(PROGRESS_CLASSW, WS_VISIBLE, IDC_PROGRESS);
    // Matches the range setBar() clamps to, so a percentage goes to the bar unchanged.
    SendMessageW(progressBar, PBM_SETRANGE32, 0, 100);
    phaseLabel = child(WC_STATICW, WS_VISIBLE | SS_LEFTNOWORDWRAP | SS_NOPREFIX, IDC_PHASE);
    resetPhaseFormat();
    setBar(0);

    loadButton = child(WC_BUTTONW, WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_PUSHBUTTON, IDC_LOAD);
    setText(loadButton, tr("Load File"));
    // The chosen file's size, beside its name.
    fileSize = child(WC_STATICW, SS_RIGHT | SS_NOPREFIX, IDC_FILE);

    upgradeButton = child(WC_BUTTONW, WS_VISIBLE | WS_TABSTOP | WS_GROUP | BS_PUSHBUTTON, IDC_UPGRADE);
    setText(upgradeButton, tr("Upgrade"));
    EnableWindow(upgradeButton, FALSE);

    // Who signed the chosen file; hidden until a file is chosen.
    signatureLabel = child(WC_STATICW, SS_LEFT | SS_NOPREFIX, IDC_SIGNATURE);
    // Shown only while several Vesks are attached, or the chosen one is gone.
    unitChooser = child(WC_COMBOBOXW, WS_TABSTOP | WS_GROUP | WS_VSCROLL | CBS_DROPDOWNLIST, IDC_UNITS);
    SendMessageW(unitChooser, CB_SETCUEBANNER, 0, reinterpret_cast<LPARAM>(tr("Choose a Vesk").c_str()));
    // What to do with a unit that waits in its bootloader; hidden otherwise.
    hintLabel = child(WC_STATICW, SS_LEFT | SS_NOPREFIX, IDC_HINT);
    // Why the last upgrade or open failed, and what to do; hidden until then.
    reasonLabel = child(WC_STATICW, SS_LEFT | SS_NOPREFIX, IDC_REASON);

    // Tooltips for the buttons, also while "Upgrade" is disabled: a
    // disabled button's mouse goes to the window, so each button is a tool
    // twice, as itself and as its place on the window.
    tips =
        CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT,
                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, hwnd, nullptr, instance, nullptr);
    for (HWND button : { loadButton, upgradeButton }) {
        TTTOOLINFOW tool;
        ZeroMemory(&tool, sizeof tool);
        tool.cbSize = sizeof tool;
        tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
        tool.hwnd = hwnd;
        tool.uId = reinterpret_cast<UINT_PTR>(button);
        // The tooltip asks for its text each time it is about to show, through the
        // TTN_GETDISPINFOW case in handle(). The tips can thus change by assigning loadTip or
        // upgradeTip, without telling the control.
        tool.lpszText = LPSTR_TEXTCALLBACKW;
        SendMessageW(tips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
        // The second form of the tool is known by the control's ID and covers a rectangle of the
        // window. That rectangle is empty here; layout() fills it in and must use the same ID.
        tool.uFlags = TTF_SUBCLASS;
        tool.uId = (UINT_PTR)GetDlgCtrlID(button);
        SendMessageW(tips, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
    }
    updateUpgradeTip();
}

// GetMessageW returns 0 for WM_QUIT, whose wParam becomes the exit code, and -1 on an error.
// Testing for -1 apart keeps a failed call from spinning with a message that was never filled in.
int MainWindow::run()
{
    MSG msg;
    BOOL got;
    while ((got = GetMessageW(&msg, nullptr, 0, 0)) != 0) {
        if (got == -1)
            return 1;
        dispatch(msg);
    }
    return (int)msg.wParam;
}

// Shared by run() and pump(), so keys work the same during an upgrade. The question comes first,
// so that its Tab, Enter and Esc are not taken as the main window's shortcuts. Accelerators come
// before the main window's dialog keys, since a message that IsDialogMessageW has handled must not
// be translated or dispatched again.
void MainWindow::dispatch(MSG &msg)
{
    if (question && IsDialogMessageW(question, &msg))
        return;
    if (hwnd && accelerators && TranslateAcceleratorW(hwnd, accelerators, &msg))
        return;
    if (hwnd && IsDialogMessageW(hwnd, &msg))
        return;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
}

// Empties the message queue without waiting, then returns to the upgrade that called it. Handlers
// run from here, so a click, a close or an answer to the question can change state before it
// returns; code after a pump() call must not rely on values it read earlier.
void MainWindow::pump()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        // PeekMessageW has removed the quit message, so it is posted again. The return is needed
        // as well: another turn of the loop would fetch the same message and post it without end.
        if (msg.message == WM_QUIT) {
            // For the loop of run(), once the upgrade has returned.
            PostQuitMessage((int)msg.wParam);
            return;
        }
        dispatch(msg);
    }
}

LRESULT CALLBACK MainWindow::windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    // The object's pointer comes in with the creation data and is kept in the window. hwnd is set
    // here already, because messages reach handle() before CreateWindowExW returns. Messages from
    // before this one, or after WM_NCDESTROY, find no object and get the default treatment.
    if (msg == WM_NCCREATE) {
        auto *self = static_cast<MainWindow *>(reinterpret_cast<CREATESTRUCTW *>(lp)->lpCreateParams);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        self->hwnd = hwnd;
    }
    auto *self = reinterpret_cast<MainWindow *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self || !self->hwnd)
        return DefWindowProcW(hwnd, msg, wp, lp);
    return self->handle(msg, wp, lp);
}

LRESULT MainWindow::handle(UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_COMMAND:
        command(LOWORD(wp), HIWORD(wp));
        return 0;
    case WM_TIMER:
        if (wp == PollTimer)
            timerTop();
        return 0;
    case WM_DROPFILES:
        dropped(reinterpret_cast<HDROP>(wp));
        return 0;
    case WM_SIZE:
        layout();
        return 0;
    case WM_GETMINMAXINFO: {
        // The system also asks this during creation, before there is a font or a control to
        // measure.
        if (!font)
            break;
        RECT rc;
        GetClientRect(hwnd, &rc);
        // The least height belongs to the width the window has now: the narrower it is, the more
        // lines the labels wrap into. A client narrower than the least width is measured at the
        // least width.
        SIZE least = frameFor(leastContentWidth(), contentHeight(std::max((int)rc.right, leastContentWidth())));
        auto *info = reinterpret_cast<MINMAXINFO *>(lp);
        info->ptMinTrackSize.x = least.cx;
        info->ptMinTrackSize.y = least.cy;
        return 0;
    }
    case WM_DPICHANGED: {
        // The new fonts and measures must be in place first, because SetWindowPos sends WM_SIZE,
        // and layout() then works with them.
        useDpi(HIWORD(wp));
        const RECT *suggested = reinterpret_cast<const RECT *>(lp);
        SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        fitContents();
        return 0;
    }
    case WM_SETTINGCHANGE:
        // Another font or text size for the whole system.
        if (wp == SPI_SETNONCLIENTMETRICS) {
            // Same DPI, but useDpi() reads the system's fonts afresh.
            useDpi(dpi);
            fitContents();
        }
        break;
    case WM_NOTIFY: {
        auto *head = reinterpret_cast<NMHDR *>(lp);
        if (head->hwndFrom == tips && head->code == TTN_GETDISPINFOW) {
            auto *info = reinterpret_cast<NMTTDISPINFOW *>(lp);
            UINT_PTR id = info->hdr.idFrom;
            // The tool that stands for the button itself reports a window handle, the one for its
            // place reports the control ID. Turning the handle into an ID lets one comparison
            // serve both.
            if (info->uFlags & TTF_IDISHWND)
                id = (UINT_PTR)GetDlgCtrlID(reinterpret_cast<HWND>(id));
            const std::wstring &tip = id == IDC_LOAD ? loadTip : upgradeTip;
            // The tooltip gets a pointer, not a copy, so the text must live on after this handler:
            // it points into a member string, never a local one.
            info->lpszText = const_cast<LPWSTR>(tip.c_str());
            info->hinst = nullptr;
            return 0;
        }
        break;
    }
    case WM_ACTIVATE: {
        // A plain window forgets its focused control when it is left.
        if (LOWORD(wp) == WA_INACTIVE) {
            HWND focus = GetFocus();
            if (focus && IsChild(hwnd, focus))
                lastFocus = focus;
        } else if (lastFocus && IsWindow(lastFocus) && IsWindowEnabled(lastFocus) && IsWindowVisible(lastFocus)) {
            // Returning here skips the default handling, which would give the focus to the window
            // itself. A control that was disabled, hidden or destroyed in the meantime is passed
            // over.
            SetFocus(lastFocus);
            return 0;
        }
        break;
    }
    case WM_CLOSE:
        checkClose();
        return 0;
    case WM_QUERYENDSESSION:
        // The system would end the program in the middle of a flash.
        return controller && controller->upgrading() ? FALSE : TRUE;
    case WM_ENDSESSION:
        return 0;
    case WM_DESTROY:
        // Reached by each way of closing, since they all end in DestroyWindow. The quit message
        // ends run(); if it is posted while pump() is working, pump() passes it on.
        KillTimer(hwnd, PollTimer);
        PostQuitMessage(0);
        return 0;
    case WM_NCDESTROY: {
        // The default procedure needs the handle, so hwnd is cleared after it. From then on the
        // destructor and fitContents() know that there is no window.
        LRESULT r = DefWindowProcW(hwnd, msg, wp, lp);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        hwnd = nullptr;
        return r;
    }
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Buttons and the chooser send many notifications, so their code is checked. The two IDM commands
// accept any code, because an accelerator puts 1 there and not BN_CLICKED.
void MainWindow::command(int id, int code)
{
    switch (id) {
    case IDC_LOAD:
        if (code == BN_CLICKED)
            loadClicked();
        break;
    case IDC_UPGRADE:
        if (code == BN_CLICKED)
            upgradeClicked();
        break;
    case IDC_UNITS:
        if (code == CBN_SELCHANGE)
            chooserPicked((int)SendMessageW(unitChooser, CB_GETCURSEL, 0, 0));
        break;
    case IDM_OPEN:
        loadClicked();
        break;
    case IDM_QUIT:
        // Goes through WM_CLOSE, so that quitting by key asks the same question as the close box
        // while an upgrade runs.
        SendMessageW(hwnd, WM_CLOSE, 0, 0);
        break;
    default:
        break;
    }
}

// Closing while an upgrade runs asks first.
void MainWindow::checkClose()
{
    if (controller && controller->upgrading()) {
        askToStop();
        return;
    }
    DestroyWindow(hwnd);
}

void MainWindow::loadClicked()
{
    if (controller->mayChooseFile() == Press::Busy) {
        showRefusal(Press::Busy);
        return;
    }
    std::wstring filterName = tr("Firmware (*.bin)");
    // The dialog wants pairs of name and pattern, each ended by a NUL, and one more NUL after the
    // last. The NULs are added as single characters, because appending a literal that contains one
    // would stop at it.
    std::wstring filter = filterName + L'\0' + L"*.bin" + L'\0' + L'\0';
    std::wstring dialogTitle = tr("Open File");
    std::wstring folder = startFolder();
    // Room for the longest path the system takes.
    std::vector<wchar_t> chosen(32768, L'\0');
    OPENFILENAMEW ofn;
    ZeroMemory(&ofn, sizeof ofn);
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = hwnd;
    ofn.lpstrFilter = filter.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = chosen.data();
    ofn.nMaxFile = (DWORD)chosen.size();
    ofn.lpstrInitialDir = folder.empty() ? nullptr : folder.c_str();
    ofn.lpstrTitle = dialogTitle.c_str();
    // OFN_NOCHANGEDIR asks the dialog to leave the current directory alone. fileName may be a
    // relative path from the command line, and updateSignature() resolves it again later; in
    // another directory it would name another file.
    ofn.Flags = OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    if (!GetOpenFileNameW(&ofn) || chosen[0] == L'\0') {
        fileName.clear();
        controller->chooseFile(std::string());
        setStatus(tr("Error: No File Selected"));
        updateUpgradeTip();
        return;
    }
    takeFile(chosen.data());
}

// The call to upgrade() returns only when the upgrade is over or was turned down; until then the
// window lives on pump(). If the user chose to stop and close, closeQuestion() only passed that
// wish on, and the window is destroyed here, once nothing of the upgrade is left on the stack.
void MainWindow::upgradeClicked()
{
    Press press = controller->upgrade();
    if (press == Press::Done && controller->stopped()) {
        DestroyWindow(hwnd);
        return;
    }
    if (press != Press::Done)
        showRefusal(press);
    updateUpgradeTip();
}

void MainWindow::showRefusal(Press press)
{
    switch (press) {
    case Press::NoFile:
        setStatus(tr("Error: No File"));
        log(L"No file selected");
        break;
    case Press::NoDevice:
        setStatus(tr("Error: No Device"));
        break;
    case Press::CannotRead:
        setStatus(tr("Error: Cannot Read File"));
        break;
    case Press::Empty:
        setStatus(tr("Error: Empty File"));
        break;
    case Press::TooLarge:
        setStatus(tr("Error: File Too Large"));
        updateSignature();
        break;
    case Press::Refused:
        // Refused on the bytes read now: the file may have changed since it was chosen.
        updateSignature();
        break;
    case Press::Busy:
        // Remembered until busy(false), so that the hint about the running upgrade stays up for
        // the rest of it.
        busyPressed = true;
        updateHint();
        break;
    case Press::Done:
        break;
    }
}

void MainWindow::timerTop()
{
    // The bus watch has no descriptor here: the poll takes what it heard.
    controller->poll();
    updateUpgradeTip();
}

void MainWindow::dropped(HDROP drop)
{
    // Only one firmware file at a time, and only when a file may be chosen.
    std::wstring path;
    if (DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0) == 1) {
        // The length comes without the terminator, hence one more character in the buffer. The
        // second call returns the count copied, which cuts the NUL off again.
        UINT n = DragQueryFileW(drop, 0, nullptr, 0);
        path.assign((size_t)n + 1, L'\0');
        path.resize(DragQueryFileW(drop, 0, &path[0], n + 1));
    }
    // Frees the drop's memory before the early return below, so that a refused drop releases it
    // too.
    DragFinish(drop);
    if (!isFirmwareFile(path) || controller->mayChooseFile() != Press::Done)
        return;
    takeFile(path);
}

// Returns 0 when there is a file, an open unit and no refusal, else -1. takeFile() and connected()
// use it only to enable Upgrade; a -1 leaves the button as it was.
int MainWindow::checkReady()
{
    if (fileName.empty()) {
        log(L"No file selected");
        return -1;
    }
    if (!controller->open())
        return -1;
    // An image the trusted keys turn down is never flashed.
    if (controller->fileRefused())
        return -1;
    return 0;
}

void MainWindow::showDeviceInfo()
{
    controller->identify();
}

// Meant for when the controller holds a unit that is no longer on the bus; both callers test
// holds() and heldRow() < 0 first.
std::wstring MainWindow::goneText() const
{
    const vesk_unit &held = controller->held();
    std::wstring location = unitLocation(held);
    return location.empty() ? arg(tr("%1, gone"), { unitName(held) })
                            : arg(tr("%1 at %2, gone"), { unitName(held), location });
}

// With a single unit the plain word is enough. The longer forms must begin with the translated
// "Connected" in each language, because unitsChanged() recognises the status line by that
// beginning.
std::wstring MainWindow::connectedText() const
{
    const vesk_unit *open = controller->open();
    if (!open || controller->units().size() <= 1)
        return tr("Connected");
    std::wstring location = unitLocation(*open);
    return location.empty() ? arg(tr("Connected: %1"), { unitName(*open) })
                            : arg(tr("Connected: %1 at %2"), { unitName(*open), location });
}

std::wstring MainWindow::unitEntry(const UnitRow &row) const
{
    const vesk_unit &unit = row.unit;
    std::wstring personality = unit.pid == VESK_PID_BOOTLOADER ? trUnit("Bootloader") : trUnit("Application");
    std::wstring location = unitLocation(unit);
    std::wstring text = location.empty() ? arg(trUnit("%1, %2"), { personality, unitName(unit) })
                                         : arg(trUnit("%1, %2 at %3"), { personality, unitName(unit), location });
    // The finished entry becomes %1 of the next format, as in "Application, 1234 at 1-2, version
    // 1.05". Since arg() fills its values in one pass, a percent sign within a serial number
    // survives this second round. Any other state of the version adds nothing.
    if (row.state == UnitRow::Version::Known && !row.version.empty())
        text = arg(trUnit("%1, version %2"), { text, wide(row.version.c_str()) });
    else if (row.state == UnitRow::Version::Unreadable)
        text = arg(trUnit("%1, version unreadable"), { text });
    return text;
}

// Brings the chooser in line with the controller: selection, placeholder and visibility. The
// entries must already be in the list. Setting the selection by message sends no CBN_SELCHANGE, so
// this cannot come back as a choice by the user.
void MainWindow::fillChooser()
{
    int here = controller->heldRow();
    bool gone = controller->holds() && here < 0;
    // With nothing chosen on the bus, the chooser shows the unit it waits for.
    std::wstring placeholder = gone ? goneText() : tr("Choose a Vesk");
    SendMessageW(unitChooser, CB_SETCUEBANNER, 0, reinterpret_cast<LPARAM>(placeholder.c_str()));
    // A row of -1 clears the selection, and the placeholder set just above then shows.
    SendMessageW(unitChooser, CB_SETCURSEL, (WPARAM)here, 0);
    setVisible(unitChooser, controller->choiceShown());
    fitContents();
}

// The list has already moved to the new entry when this runs. If the controller is busy,
// fillChooser() moves it back to the unit that is really held.
void MainWindow::chooserPicked(int index)
{
    if (controller->choose(index) == Press::Busy)
        fillChooser();
    updateUpgradeTip();
}

// Writes the failure's text into the reason line and remembers which kind it is, so that only the
// matching event takes it away again. An outcome without text hides the line and counts as no
// reason.
void MainWindow::showReason(const upgrade_outcome &outcome, int kind)
{
    char text[OUTCOME_TEXT_MAX];
    std::string again = win_text("MainWindow", "press Upgrade");
    upgrade_outcome_text(&outcome, again.c_str(), translateOutcome, nullptr, text, sizeof text);
    setText(reasonLabel, wide(text));
    setVisible(reasonLabel, text[0] != '\0');
    reasonKind = text[0] ? kind : NoReason;
    fitContents();
}

// Does nothing unless the line shows that very kind, so a unit that connects cannot wipe out why
// the last upgrade failed. Passing reasonKind itself, as busy() does, clears whatever stands
// there.
void MainWindow::clearReason(int kind)
{
    if (reasonKind != kind)
        return;
    setText(reasonLabel, std::wstring());
    setVisible(reasonLabel, false);
    reasonKind = NoReason;
    fitContents();
}

void MainWindow::updateHint()
{
    std::wstring hint;
    if (controller->upgrading() && busyPressed)
        hint = tr("An upgrade is running: wait until it ends.");
    // A failed upgrade's reason says it already.
    else if (!controller->upgrading() && controller->openMode() == MODE_BOOTLOADER && reasonKind != UpgradeReason)
        hint = fileName.empty()
            ? tr("The Vesk waits in its bootloader: load a firmware file and press Upgrade to finish.")
            : tr("The Vesk waits in its bootloader: press Upgrade to finish.");
    // Leaves early when both the text and the visibility are already right, which spares a new
    // layout.
    if (hint == windowText(hintLabel) && hint.empty() == !IsWindowVisible(hintLabel))
        return;
    setText(hintLabel, hint);
    setVisible(hintLabel, !hint.empty());
    fitContents();
}

// The order of the tests decides which reason wins. A refused file comes first; a running upgrade
// must come before the enabled test, because the button keeps its state while one runs. The later
// branches explain a disabled button, from the missing file to the missing unit.
void MainWindow::updateUpgradeTip()
{
    std::wstring tip;
    if (controller->fileRefused())
        tip = refusalText;
    else if (controller->upgrading())
        tip = tr("An upgrade is running");
    else if (IsWindowEnabled(upgradeButton))
        tip = tr("Flash the chosen file into the Vesk");
    else if (fileName.empty())
        tip = tr("Choose a firmware file first");
    else if (controller->otherProgram())
        tip = tr("Another program is using the Vesk");
    else if (!controller->open())
        tip = tr("No Vesk is connected");
    else
        tip = tr("The Vesk runs this file now; choose a file to upgrade again");
    upgradeTip = tip;
}

void MainWindow::takeFile(const std::wstring &path)
{
    // The controller is asked before anything on the window changes, so a file that comes while it
    // is busy leaves the old name, size and signature in place.
    if (controller->chooseFile(utf8(path)) == Press::Busy) {
        showRefusal(Press::Busy);
        return;
    }
    fileName = path;
    std::wstring full = fullPath(path);
    setText(loadButton, nameOf(full));
    WIN32_FILE_ATTRIBUTE_DATA data;
    uint64_t size = 0;
    // The system gives the size in two halves: high 1 and low 0 mean 4294967296 bytes, shown as
    // "4.00 GiB".
    if (GetFileAttributesExW(full.c_str(), GetFileExInfoStandard, &data))
        size = ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
    setText(fileSize, formatSize(size));
    setVisible(fileSize, true);
    loadTip = full;
    // Remembered where QSettings keeps it, for the next dialog.
    std::wstring folder = folderOf(full);
    HKEY key;
    if (!folder.empty() &&
        RegCreateKeyExW(HKEY_CURRENT_USER, SettingsKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) ==
            ERROR_SUCCESS) {
        // The size counts bytes and includes the terminator: a folder of 5 characters is stored as
        // 12 bytes. A failure to save is ignored, as it only affects where the next dialog opens.
        RegSetValueExW(key, LastFolderValue, 0, REG_SZ, reinterpret_cast<const BYTE *>(folder.c_str()),
                       (DWORD)((folder.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    }
    updateSignature();
    // Runs after updateSignature(), which may have disabled the button. checkReady() fails for a
    // refused file, so this cannot enable it again.
    if (checkReady() >= 0)
        EnableWindow(upgradeButton, TRUE);
    updateUpgradeTip();
    updateHint();
    fitContents();
}

// Derives the signature line, the tooltip of Load File and the refusal from the controller's plan.
// It runs again when a file is taken, when a unit is identified or lost, and when a press finds
// the file too large or refused, since the wording depends on both the file and the open unit.
void MainWindow::updateSignature()
{
    preflight_plan plan = controller->plan();
    const sig_verdict &verdict = plan.verdict;
    std::wstring line;
    // Nothing is said of a file that could not be read: it says so when
    // Upgrade is pressed.
    bool unread = fileName.empty() || controller->fileLength() < 0;
    // Tested before the unread case, so that a file turned down for its size is named as such
    // whatever fileLength() says.
    if (plan.refused && plan.outcome.cause == CAUSE_FILE_TOO_LARGE && !fileName.empty()) {
        line = tr("larger than any Vesk image can be");
    } else if (unread) {
        line.clear();
    } else if (!plan.refused && controller->open()) {
        char text[PREFLIGHT_SENTENCE_MAX * 2];
        preflight_sentence(&plan, translateOutcome, nullptr, text, sizeof text);
        line = wide(text);
    } else if (verdict.result == SIG_ACCEPTED) {
        line = arg(tr("signed, version %1 (key %2)"), { wide(verdict.version), wide(verdict.key_id) });
    } else if (verdict.result == SIG_NO_KEYS || verdict.result == SIG_UNSIGNED) {
        line = tr("unsigned");
    } else {
        line = tr("signature refused");
    }
    setText(signatureLabel, line);
    setVisible(signatureLabel, !line.empty());
    if (!fileName.empty()) {
        std::wstring path = fullPath(fileName);
        loadTip = line.empty() ? path : path + L"\n" + line;
    }
    if (plan.refused) {
        showReason(plan.outcome, RefusalReason);
        // Read back from the label that showReason() has just filled, so that the tip of the
        // disabled button and the reason line say the same.
        refusalText = windowText(reasonLabel);
        EnableWindow(upgradeButton, FALSE);
    } else {
        // Withdraws only the refusal. The button is not enabled here: that takes a ready unit too,
        // and is left to the callers that test checkReady().
        refusalText.clear();
        clearReason(RefusalReason);
    }
    fitContents();
}

// Tries the remembered folder, then one below the user's desktop, and gives an empty string if
// neither exists, which lets the dialog choose. A remembered folder that has since been deleted
// fails isFolder(), and one too long for the buffer fails the registry call; both fall through to
// the second try.
std::wstring MainWindow::startFolder() const
{
    wchar_t last[MAX_PATH * 4];
    DWORD bytes = sizeof last;
    if (RegGetValueW(HKEY_CURRENT_USER, SettingsKey, LastFolderValue, RRF_RT_REG_SZ, nullptr, last, &bytes) ==
            ERROR_SUCCESS &&
        last[0] && isFolder(last))
        return last;
    wchar_t home[MAX_PATH * 4];
    DWORD n = GetEnvironmentVariableW(L"USERPROFILE", home, MAX_PATH * 4);
    if (n == 0 || n >= MAX_PATH * 4)
        return std::wstring();
    std::wstring folder = std::wstring(home) + L"\\" + tr("Desktop") + L"\\" + tr("orvel");
    return isFolder(folder) ? folder : std::wstring();
}

// Asks whether to stop the running upgrade and close, without blocking:
// the upgrade goes on while the question waits, so that a reboot wait
// does not run out over it.
void MainWindow::askToStop()
{
    // At most one question is open at a time, and none once a stop is under way, however often the
    // close box is pressed.
    if (controller->stopping() || question)
        return;
    std::wstring text = tr("An upgrade is running. If the window closes now, the upgrade stops and "
                           "the Vesk stays in its bootloader; the next upgrade finishes it.\n\n"
                           "Close the window?");
    // \n alone is no line break to a static control.
    std::wstring shown;
    for (wchar_t c : text)
        shown += c == L'\n' ? std::wstring(L"\r\n") : std::wstring(1, c);
    std::wstring stopText = tr("Stop and Close");
    std::wstring keepText = tr("Keep Upgrading");

    const int m = scaled(Margin), sp = scaled(Spacing);
    int textWide = scaled(QuestionWidth);
    HDC dc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(dc, font);
    RECT r = { 0, 0, textWide, 0 };
    DrawTextW(dc, shown.c_str(), -1, &r, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    int textHigh = r.bottom;
    // DrawTextW wraps between words only and widens the rectangle for a word longer than the line,
    // so the result can exceed the width asked for.
    textWide = std::max(textWide, (int)r.right);
    int buttonHigh = std::max(scaled(ButtonLeast), lineHeight + scaled(8));
    int buttonWide = std::max(textWidth(stopText), textWidth(keepText)) + 2 * scaled(ButtonPadding);
    // At 96 DPI a text 360 wide with narrower buttons gives 360 + 22 = 382. Both buttons share the
    // width of the longer text, so that they look alike in every language.
    int clientWide = std::max(textWide, 2 * buttonWide + sp) + 2 * m;
    int clientHigh = m + textHigh + 2 * sp + buttonHigh + m;

    DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU;
    DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;
    RECT frame = { 0, 0, clientWide, clientHigh };
    static const AdjustForDpiFn adjust = user32<AdjustForDpiFn>("AdjustWindowRectExForDpi");
    if (!adjust || !adjust(&frame, style, FALSE, exStyle, dpi))
        AdjustWindowRectEx(&frame, style, FALSE, exStyle);
    RECT owner;
    GetWindowRect(hwnd, &owner);
    int w = frame.right - frame.left, h = frame.bottom - frame.top;
    // Centred over the main window, whichever monitor that is on.
    int x = owner.left + ((owner.right - owner.left) - w) / 2;
    int y = owner.top + ((owner.bottom - owner.top) - h) / 2;
    question = CreateWindowExW(exStyle, QuestionClass, tr("Upgrading").c_str(), style, x, y, w, h, hwnd, nullptr,
                               instance, this);
    if (!question)
        return;
    auto add = [this](const wchar_t *cls, const std::wstring &text, DWORD style, int id, int x, int y, int w, int h) {
        HWND c = CreateWindowExW(0, cls, text.c_str(), WS_CHILD | WS_VISIBLE | style, x, y, w, h, question,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
        SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        return c;
    };
    add(WC_STATICW, shown, SS_LEFT | SS_NOPREFIX, IDC_QUESTION, m, m, clientWide - 2 * m, textHigh);
    int by = m + textHigh + 2 * sp;
    add(WC_BUTTONW, buttonText(stopText), WS_TABSTOP | WS_GROUP | BS_PUSHBUTTON, IDC_STOP_CLOSE,
        clientWide - m - 2 * buttonWide - sp, by, buttonWide, buttonHigh);
    HWND keep = add(WC_BUTTONW, buttonText(keepText), WS_TABSTOP | WS_GROUP | BS_DEFPUSHBUTTON, IDC_KEEP,
                    clientWide - m - buttonWide, by, buttonWide, buttonHigh);
    // Modal to the window alone: the upgrade goes on, and paints.
    EnableWindow(hwnd, FALSE);
    ShowWindow(question, SW_SHOW);
    SetForegroundWindow(question);
    // The harmless answer has the focus, so Enter or the space bar pressed by accident keeps the
    // upgrade going.
    SetFocus(keep);
}

// Only the Stop and Close button ends the upgrade; Esc, Enter on the default button and the close
// box all mean to keep going. The keys arrive as commands because dispatch() passes the question's
// messages through IsDialogMessageW.
LRESULT CALLBACK MainWindow::questionProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_NCCREATE)
        SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW *>(lp)->lpCreateParams));
    auto *self = reinterpret_cast<MainWindow *>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!self)
        return DefWindowProcW(hwnd, msg, wp, lp);
    switch (msg) {
    // The class is not a dialog class, so the window must itself tell IsDialogMessageW which
    // button Enter presses.
    case DM_GETDEFID:
        return MAKELRESULT(IDC_KEEP, DC_HASDEFID);
    case WM_COMMAND:
        switch (LOWORD(wp)) {
        case IDC_STOP_CLOSE:
            self->closeQuestion(true);
            return 0;
        case IDC_KEEP:
        case IDOK:
        case IDCANCEL:
            self->closeQuestion(false);
            return 0;
        default:
            break;
        }
        break;
    case WM_CLOSE:
        self->closeQuestion(false);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// Also called by finished() when no question may be open, in which case it returns at once.
void MainWindow::closeQuestion(bool stop)
{
    if (!question)
        return;
    // The window takes input again before the question goes, so that it
    // gets the focus back.
    EnableWindow(hwnd, TRUE);
    HWND gone = question;
    // Cleared before the window is destroyed, so that a message sent during its end cannot close
    // it a second time.
    question = nullptr;
    DestroyWindow(gone);
    if (!stop)
        return;
    // While the upgrade runs, its code is still on the stack below this call, so the window must
    // not be destroyed here. stop() passes the wish on, and upgradeClicked() destroys the window
    // after upgrade() has returned.
    if (controller->upgrading())
        controller->stop();
    else
        DestroyWindow(hwnd);
}

// Rebuilds the list from the controller's rows. The chooser does not sort, so entry i is row i,
// which chooserPicked() and unitChanged() rely on. Emptying the list loses the selection;
// fillChooser() at the end restores it.
void MainWindow::unitsChanged()
{
    // The chooser follows the list as it changes: that is no choice.
    SendMessageW(unitChooser, CB_RESETCONTENT, 0, 0);
    for (const UnitRow &row : controller->units())
        SendMessageW(unitChooser, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(unitEntry(row).c_str()));
    // The status line names the unit while there are several to tell apart.
    if (controller->open() && startsWith(windowText(status), tr("Connected")))
        setStatus(connectedText());
    fillChooser();
}

// Replaces one entry, for example when its version becomes known. A combo box cannot change a text
// in place, so the entry is deleted and inserted at the same index. The selection is saved first,
// because deleting the chosen entry drops it. A row outside the list is ignored.
void MainWindow::unitChanged(int row)
{
    const std::vector<UnitRow> &rows = controller->units();
    if (row < 0 || (size_t)row >= rows.size())
        return;
    int current = (int)SendMessageW(unitChooser, CB_GETCURSEL, 0, 0);
    SendMessageW(unitChooser, CB_DELETESTRING, (WPARAM)row, 0);
    SendMessageW(unitChooser, CB_INSERTSTRING, (WPARAM)row,
                 reinterpret_cast<LPARAM>(unitEntry(rows[(size_t)row]).c_str()));
    SendMessageW(unitChooser, CB_SETCURSEL, (WPARAM)current, 0);
    fitContents();
}

// Clears only a reason that came from failing to open; the reason of a failed upgrade stays, as
// the user still has to act on it.
void MainWindow::connected()
{
    setStatus(connectedText());
    if (reasonKind == OpenReason)
        clearReason(OpenReason);
    showDeviceInfo();
    if (checkReady() >= 0)
        EnableWindow(upgradeButton, TRUE);
    updateHint();
}

void MainWindow::identified(int32_t mode, const char *version, int length)
{
    std::wstring text;
    if (mode == MODE_BOOTLOADER) {
        text = tr("Bootloader");
    } else {
        text = tr("Vesk One v");
        // The length bounds the version, so it needs no terminator: "1.05" with length 4 gives the
        // title "Vesk One v1.05".
        text += wide(version, length);
    }
    setTitle(text);
    updateSignature();
    updateHint();
}

// The reason may be null for Nothing and CannotOpen, where an old open failure is then cleared,
// but OtherProgram must come with one. The signature line and the hint are redone in each case,
// since both depend on whether a unit is open.
void MainWindow::disconnected(Disconnect why, const upgrade_outcome *reason)
{
    switch (why) {
    case Disconnect::Nothing:
    case Disconnect::CannotOpen:
        setBar(0);
        setStatus(tr("Disconnected"));
        if (reason)
            showReason(*reason, OpenReason);
        else if (reasonKind == OpenReason)
            clearReason(OpenReason);
        break;
    case Disconnect::OtherProgram:
        setStatus(tr("Another program is using the Vesk"));
        showReason(*reason, OpenReason);
        break;
    case Disconnect::Silent:
        setStatus(tr("The Vesk does not answer"));
        break;
    case Disconnect::Refused:
        setStatus(tr("Disconnected"));
        break;
    case Disconnect::Dropped:
        // The next poll says what became of it.
        break;
    }
    updateSignature();
    updateHint();
}

// Called with true before the upgrade's first step and with false after its last. The two halves
// mirror each other: the timer, the shutdown block and the chooser that one switches, the other
// switches back.
void MainWindow::busy(bool upgrading)
{
    EnableWindow(unitChooser, !upgrading);
    // The buttons keep their state while it runs; a press then is answered
    // on the hint line, and the close question still acts.
    if (upgrading) {
        clearReason(reasonKind);
        setVisible(hintLabel, false);
        resetPhaseFormat();
        setVisible(progressBar, true);
        setBar(0);
        // No poll may run while the upgrade is using the unit: pump() would otherwise deliver
        // timer messages in the middle of it.
        KillTimer(hwnd, PollTimer);
        blockShutdown(true);
        setTitle(tr("Upgrading"));
        setStatus(tr("Upgrading...Please Wait"));
        pump();
        return;
    }
    blockShutdown(false);
    // After a failure "Upgrade" finishes the job; after a success it waits
    // for another file.
    EnableWindow(upgradeButton, controller->lastOutcome().failed ? TRUE : FALSE);
    // Reset before updateHint(), which would otherwise still see the press made during the
    // upgrade.
    busyPressed = false;
    SetTimer(hwnd, PollTimer, PollPeriodMs, nullptr);
    updateUpgradeTip();
    updateHint();
}

// While it flashes, the system says why the program holds up a shut-down.
void MainWindow::blockShutdown(bool block)
{
    // Looked up once and skipped where the system lacks them. This only supplies the text shown to
    // the user; the refusal itself is the answer to WM_QUERYENDSESSION.
    static const BlockReasonFn create = user32<BlockReasonFn>("ShutdownBlockReasonCreate");
    static const UnblockFn destroy = user32<UnblockFn>("ShutdownBlockReasonDestroy");
    if (block && create)
        create(hwnd, tr("An upgrade is running").c_str());
    else if (!block && destroy)
        destroy(hwnd);
}

void MainWindow::phase(upgrade_phase step)
{
    switch (step) {
    case PHASE_BOOTLOADER:
        setPhaseFormat(tr("Rebooting into the bootloader..."));
        break;
    case PHASE_WRITE:
        // The "%p" stands for the percentage: at 42 the label reads "Writing 42 %". A text used
        // here must also be in the list of phaseWidth(), or the label may be cut off.
        setPhaseFormat(tr("Writing %p %"));
        break;
    case PHASE_VERIFY:
        setPhaseFormat(tr("Verifying..."));
        break;
    case PHASE_RESTART:
        setPhaseFormat(tr("Restarting..."));
        break;
    case PHASE_DONE:
        setPhaseFormat(tr("Done"));
        break;
    default:
        break;
    }
    // Shown before the step begins: a step may take seconds with no progress.
    pump();
}

// Each report also lets waiting messages through, so the window repaints and the close box works
// while data is written.
void MainWindow::progress(int percent)
{
    setBar(percent);
    pump();
}

// A negative result is a failure. The reason is stored with the kind UpgradeReason, which makes
// updateHint() leave out its own advice, and a later connection does not clear it.
void MainWindow::finished(int result, const upgrade_outcome &outcome)
{
    if (result < 0) {
        setStatus(tr("Upgrading...Failed"));
        // A full bar would look like a success.
        setBar(0);
        setPhaseFormat(tr("Failed"));
        showReason(outcome, UpgradeReason);
    } else {
        setStatus(tr("Upgrading...Success"));
        resetPhaseFormat();
    }
    pump();
    fprintf(stderr, "\"%s\"\n", utf8(fileName).c_str());
    // The question is moot once the upgrade is over.
    closeQuestion(false);
}

void MainWindow::idle()
{
    pump();
}

// Compares with what the control shows, after doubling the '&' for buttons: a file "A&B.bin" is
// held as "A&&B.bin". An unchanged text returns early, without a repaint or a new layout.
void MainWindow::setText(HWND control, const std::wstring &text)
{
    std::wstring shown = control == loadButton || control == upgradeButton ? buttonText(text) : text;
    if (windowText(control) == shown)
        return;
    SetWindowTextW(control, shown.c_str());
    fitContents();
}

void MainWindow::setVisible(HWND control, bool visible)
{
    if ((IsWindowVisible(control) != FALSE) == visible)
        return;
    ShowWindow(control, visible ? SW_SHOWNA : SW_HIDE);
    fitContents();
}

void MainWindow::setTitle(const std::wstring &text)
{
    title = text;
    SetWindowTextW(hwnd, title.c_str());
    fitContents();
}

// Clamps the value, moves the bar and writes the label from the format: with "%p%" and 42 it reads
// "42%". The value is kept in barValue, so that setPhaseFormat() can redraw the label with a new
// format.
void MainWindow::setBar(int value)
{
    barValue = value < 0 ? 0 : (value > 100 ? 100 : value);
    SendMessageW(progressBar, PBM_SETPOS, (WPARAM)barValue, 0);
    // The bar's text, as the Qt window's bar draws its format.
    std::wstring text = phaseFormat;
    for (size_t at = text.find(L"%p"); at != std::wstring::npos; at = text.find(L"%p", at))
        text.replace(at, 2, std::to_wstring(barValue));
    setText(phaseLabel, text);
}

void MainWindow::setPhaseFormat(const std::wstring &format)
{
    phaseFormat = format;
    setBar(barValue);
}

void MainWindow::resetPhaseFormat()
{
    setPhaseFormat(L"%p%");
}

// Converts a length at 96 DPI to the window's, rounded to the nearest pixel: 11 at 120 DPI is
// 13.75 and becomes 14.
int MainWindow::scaled(int px) const
{
    return MulDiv(px, (int)dpi, BaseDpi);
}

// Rebuilds all that depends on the DPI or the system's fonts: the fonts, the line height, the
// average character width and the chooser's height. It places nothing, so the caller follows it
// with fitContents().
void MainWindow::useDpi(UINT newDpi)
{
    dpi = newDpi ? newDpi : BaseDpi;
    NONCLIENTMETRICSW m = metricsFor(dpi);
    HFONT message = CreateFontIndirectW(&m.lfMessageFont);
    HFONT caption = CreateFontIndirectW(&m.lfCaptionFont);
    if (!message)
        message = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    for (HWND c : { status, phaseLabel, loadButton, fileSize, upgradeButton, signatureLabel, unitChooser, hintLabel,
                    reasonLabel, tips })
        if (c)
            SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(message), FALSE);
    // The old fonts are deleted only after every control has been given the new one, as a control
    // must not keep a deleted font.
    if (font)
        DeleteObject(font);
    if (captionFont)
        DeleteObject(captionFont);
    font = message;
    captionFont = caption;

    HDC dc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW tm;
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    lineHeight = tm.tmHeight;
    averageChar = tm.tmAveCharWidth;
    if (tips)
        SendMessageW(tips, TTM_SETMAXTIPWIDTH, 0, scaled(LeastWidth));
    // A closed drop-down list is as high as its font makes it.
    SendMessageW(unitChooser, CB_SETMINVISIBLE, ChooserDropRows, 0);
    RECT rc;
    // Read back after the font was set, because the control decides its own closed height. An
    // empty rectangle falls back to a height like that of the buttons.
    GetWindowRect(unitChooser, &rc);
    chooserHeight = rc.bottom - rc.top > 0 ? rc.bottom - rc.top : lineHeight + scaled(8);
    // The fonts were set without a repaint for each control; this repaints everything once.
    RedrawWindow(hwnd, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

// The width of one unwrapped line in the window's font. '&' is measured as a plain character, so a
// doubled one in a button's text counts twice and errs on the wide side.
int MainWindow::textWidth(const std::wstring &text) const
{
    if (text.empty())
        return 0;
    HDC dc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(dc, font);
    RECT r = { 0, 0, 0, 0 };
    DrawTextW(dc, text.c_str(), (int)text.size(), &r, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    return r.right;
}

// The height `control`'s text takes wrapped at `width`; with a width of 1,
// its width is that of its longest word.
int MainWindow::wrappedHeight(HWND control, int width) const
{
    std::wstring text = windowText(control);
    if (text.empty())
        return 0;
    HDC dc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(dc, font);
    RECT r = { 0, 0, width, 0 };
    // DT_CALCRECT draws nothing and only fits the rectangle: its bottom is the wrapped height, and
    // its right edge grows to the longest word when the width is too small for it.
    DrawTextW(dc, text.c_str(), (int)text.size(), &r, DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    return width == 1 ? r.right : r.bottom;
}

// The bar's widest text: its place beside the bar stays as wide, so that
// the bar does not jump from one step to the next.
int MainWindow::phaseWidth() const
{
    // The list has to hold each text that phase() and finished() put on the label. "%p" is
    // replaced by 100, the longest number it can become, before measuring.
    int widest = textWidth(L"100%");
    for (const char *text :
         { "Rebooting into the bootloader...", "Writing %p %", "Verifying...", "Restarting...", "Done", "Failed" }) {
        std::wstring shown = tr(text);
        size_t at = shown.find(L"%p");
        if (at != std::wstring::npos)
            shown.replace(at, 2, L"100");
        widest = std::max(widest, textWidth(shown));
    }
    return widest;
}

// The least client width that shows every line that does not wrap whole,
// and every word of those that do.
int MainWindow::leastContentWidth() const
{
    const int pad = 2 * scaled(ButtonPadding);
    int least = textWidth(windowText(status));
    least = std::max(least, scaled(BarLeast) + scaled(Spacing) + phaseWidth());
    int load = textWidth(windowText(loadButton)) + pad;
    if (IsWindowVisible(fileSize))
        load += scaled(Spacing) + textWidth(windowText(fileSize));
    least = std::max(least, load);
    least = std::max(least, textWidth(windowText(upgradeButton)) + pad);
    if (IsWindowVisible(unitChooser)) {
        // The placeholder counts as well, since it shows when nothing is selected, and goneText()
        // can be longer than any entry.
        int widest = textWidth(controller && controller->holds() && controller->heldRow() < 0 ? goneText()
                                                                                              : tr("Choose a Vesk"));
        int n = (int)SendMessageW(unitChooser, CB_GETCOUNT, 0, 0);
        for (int i = 0; i < n; i++) {
            int len = (int)SendMessageW(unitChooser, CB_GETLBTEXTLEN, (WPARAM)i, 0);
            if (len <= 0)
                continue;
            std::wstring item((size_t)len + 1, L'\0');
            SendMessageW(unitChooser, CB_GETLBTEXT, (WPARAM)i, reinterpret_cast<LPARAM>(&item[0]));
            item.resize((size_t)len);
            widest = std::max(widest, textWidth(item));
        }
        least = std::max(least, widest + scaled(ChooserChrome));
    }
    for (HWND label : { signatureLabel, hintLabel, reasonLabel })
        if (IsWindowVisible(label))
            least = std::max(least, wrappedHeight(label, 1));
    // Without this floor a long reason could wrap into a tall column: at an average character of 6
    // pixels it asks for 336.
    if (IsWindowVisible(reasonLabel))
        least = std::max(least, averageChar * ReasonWidthChars);
    return least + 2 * scaled(Margin);
}

// Adds up the same rows that layout() places, so a change to one needs the same change in the
// other. At 96 DPI with a line height of 15 and no optional row this gives 11 + 15 + 6 + 20 + 6 +
// 23 + 6 + 23 + 11 = 121.
int MainWindow::contentHeight(int width) const
{
    const int m = scaled(Margin), sp = scaled(Spacing);
    const int inner = std::max(1, width - 2 * m);
    const int buttonHigh = std::max(scaled(ButtonLeast), lineHeight + scaled(8));
    int high = m + lineHeight + sp + std::max(scaled(BarHeight), lineHeight) + sp + buttonHigh + sp + buttonHigh;
    for (HWND c : { signatureLabel, unitChooser, hintLabel, reasonLabel })
        if (IsWindowVisible(c))
            high += sp + (c == unitChooser ? chooserHeight : wrappedHeight(c, inner));
    return high + m;
}

// The outer size for a given client size, with borders and caption at the window's DPI. The styles
// are read from the window itself, and FALSE says that it has no menu.
SIZE MainWindow::frameFor(int clientWidth, int clientHeight) const
{
    static const AdjustForDpiFn adjust = user32<AdjustForDpiFn>("AdjustWindowRectExForDpi");
    RECT r = { 0, 0, clientWidth, clientHeight };
    DWORD style = (DWORD)GetWindowLongPtrW(hwnd, GWL_STYLE);
    DWORD exStyle = (DWORD)GetWindowLongPtrW(hwnd, GWL_EXSTYLE);
    if (!adjust || !adjust(&r, style, FALSE, exStyle, dpi))
        AdjustWindowRectEx(&r, style, FALSE, exStyle);
    SIZE s = { r.right - r.left, r.bottom - r.top };
    return s;
}

// Grows the window to show every line of its texts whole, and the title:
// a wrapped line needs more height than before, a long title more width.
void MainWindow::fitContents()
{
    // The flag laying turns a nested call, made while the window is being resized below, into no
    // call at all.
    if (!hwnd || !font || laying)
        return;
    laying = true;
    RECT rc;
    GetClientRect(hwnd, &rc);
    HDC dc = GetDC(hwnd);
    HGDIOBJ old = SelectObject(dc, captionFont ? captionFont : font);
    SIZE titleSize = { 0, 0 };
    GetTextExtentPoint32W(dc, title.c_str(), (int)title.size(), &titleSize);
    SelectObject(dc, old);
    ReleaseDC(hwnd, dc);
    // The present size is always one of the candidates, so the window grows when a line appears
    // and never shrinks when it goes; a user's larger size is kept.
    int wide = std::max({ (int)rc.right, leastContentWidth(), (int)titleSize.cx + scaled(TitleChrome) });
    int high = std::max((int)rc.bottom, contentHeight(wide));
    // A minimized or maximized window keeps its size, and the controls are only placed anew.
    if (!IsIconic(hwnd) && !IsZoomed(hwnd) && (wide != rc.right || high != rc.bottom)) {
        SIZE frame = frameFor(wide, high);
        // Never past the screen it is on.
        MONITORINFO mi;
        mi.cbSize = sizeof mi;
        if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &mi)) {
            frame.cx = std::min(frame.cx, mi.rcWork.right - mi.rcWork.left);
            frame.cy = std::min(frame.cy, mi.rcWork.bottom - mi.rcWork.top);
        }
        SetWindowPos(hwnd, nullptr, 0, 0, frame.cx, frame.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    laying = false;
    // Needed even if the size did not change, because a label may have appeared, gone or wrapped
    // differently within the same window.
    layout();
}

// Places the rows from top to bottom in the present client area without ever changing the window's
// size; that is left to fitContents(). It returns early until useDpi() has run, as nothing can be
// measured before.
void MainWindow::layout()
{
    if (!hwnd || !font || !status)
        return;
    RECT rc;
    GetClientRect(hwnd, &rc);
    const int m = scaled(Margin), sp = scaled(Spacing);
    const int x = m, w = std::max(1, (int)rc.right - 2 * m);
    const int buttonHigh = std::max(scaled(ButtonLeast), lineHeight + scaled(8));
    int y = m;
    MoveWindow(status, x, y, w, lineHeight, TRUE);
    y += lineHeight + sp;

    int rowHigh = std::max(scaled(BarHeight), lineHeight);
    int phaseWide = phaseWidth();
    int barWide = std::max(1, w - phaseWide - sp);
    MoveWindow(progressBar, x, y + (rowHigh - scaled(BarHeight)) / 2, barWide, scaled(BarHeight), TRUE);
    MoveWindow(phaseLabel, x + barWide + sp, y + (rowHigh - lineHeight) / 2, std::max(0, w - barWide - sp), lineHeight,
               TRUE);
    y += rowHigh + sp;

    int loadWide = w;
    if (IsWindowVisible(fileSize)) {
        int sizeWide = textWidth(windowText(fileSize));
        // The button gives way to the size label: with 338 pixels of room, a label of 50 and a gap
        // of 6, it gets 282. The lower bound of 1 keeps the width positive in a very narrow
        // window.
        loadWide = std::max(1, w - sizeWide - sp);
        MoveWindow(fileSize, x + loadWide + sp, y + (buttonHigh - lineHeight) / 2, sizeWide, lineHeight, TRUE);
    }
    MoveWindow(loadButton, x, y, loadWide, buttonHigh, TRUE);
    y += buttonHigh + sp;
    MoveWindow(upgradeButton, x, y, w, buttonHigh, TRUE);
    y += buttonHigh;

    // Hidden controls are skipped with their gap, so the rows below move up. The order here must
    // suit contentHeight(), which counts the same four.
    for (HWND c : { signatureLabel, unitChooser, hintLabel, reasonLabel }) {
        if (!IsWindowVisible(c))
            continue;
        y += sp;
        if (c == unitChooser) {
            // The height given is the list's when dropped down.
            MoveWindow(c, x, y, w, chooserHeight + ChooserDropRows * lineHeight + scaled(4), TRUE);
            y += chooserHeight;
        } else {
            int high = wrappedHeight(c, w);
            MoveWindow(c, x, y, w, high, TRUE);
            y += high;
        }
    }

    // The tooltips' places on the window follow the buttons.
    for (HWND button : { loadButton, upgradeButton }) {
        TTTOOLINFOW tool;
        ZeroMemory(&tool, sizeof tool);
        tool.cbSize = sizeof tool;
        tool.hwnd = hwnd;
        tool.uId = (UINT_PTR)GetDlgCtrlID(button);
        GetWindowRect(button, &tool.rect);
        // GetWindowRect gives screen coordinates, while a tool's rectangle is relative to the
        // window. The count of 2 converts both corners of the rectangle at once.
        MapWindowPoints(nullptr, hwnd, reinterpret_cast<POINT *>(&tool.rect), 2);
        SendMessageW(tips, TTM_NEWTOOLRECTW, 0, reinterpret_cast<LPARAM>(&tool));
    }
}
