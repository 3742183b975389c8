// The Win32 window: a view over WindowController, as the Qt window is.  It
// forwards presses, drops and its poll to the controller and draws what
// the controller's listener is told; the unit, the locks and the rules
// live in the controller.
#ifndef VESK_WIN_MAIN_WINDOW_H
#define VESK_WIN_MAIN_WINDOW_H

#include <windows.h>

#include <shellapi.h>

#include <memory>
#include <string>

#include "window_controller.h"

class MainWindow final : public ControllerListener {
public:
    MainWindow();
    ~MainWindow();
    MainWindow(const MainWindow &) = delete;
    MainWindow &operator=(const MainWindow &) = delete;

    // Makes the window, sized to its texts; false when the system refuses.
    bool create(HINSTANCE instance, int show);
    // A firmware file named on the command line, taken as if chosen.
    void takeFile(const std::wstring &path);
    // Runs the message loop until the window is gone; its exit code.
    int run();

private:
    // ControllerListener
    void unitsChanged() override;
    void unitChanged(int row) override;
    void connected() override;
    void identified(int32_t mode, const char *version, int length) override;
    void disconnected(Disconnect why, const upgrade_outcome *reason) override;
    void busy(bool upgrading) override;
    void phase(upgrade_phase phase) override;
    void progress(int percent) override;
    void finished(int result, const upgrade_outcome &outcome) override;
    void idle() override;

    static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    static LRESULT CALLBACK questionProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);
    // Gives one message to the close question, the keyboard commands, the
    // keyboard's moves between controls, or its window.
    void dispatch(MSG &msg);
    // Handles every message waiting, without waiting for more.
    void pump();

    void buildControls();
    void command(int id, int code);
    void loadClicked();
    void upgradeClicked();
    void timerTop();
    void dropped(HDROP drop);
    void checkClose();

    int checkReady();
    void showDeviceInfo();
    std::wstring connectedText() const;
    std::wstring goneText() const;
    void fillChooser();
    void chooserPicked(int index);
    void showReason(const upgrade_outcome &outcome, int kind);
    void clearReason(int kind);
    void updateHint();
    void updateUpgradeTip();
    void updateSignature();
    void showRefusal(Press press);
    void askToStop();
    void blockShutdown(bool block);
    void closeQuestion(bool stop);
    std::wstring startFolder() const;

    void setText(HWND control, const std::wstring &text);
    void setVisible(HWND control, bool visible);
    void setStatus(const std::wstring &text) { setText(status, text); }
    void setTitle(const std::wstring &text);
    void setBar(int value);
    void setPhaseFormat(const std::wstring &format);
    void resetPhaseFormat();
    std::wstring unitEntry(const UnitRow &row) const;

    // Sizes: fonts for the DPI, the texts' room, the window grown to show
    // every text whole, and the controls placed.
    int scaled(int px) const;
    void useDpi(UINT dpi);
    int textWidth(const std::wstring &text) const;
    int phaseWidth() const;
    int wrappedHeight(HWND control, int width) const;
    int leastContentWidth() const;
    int contentHeight(int width) const;
    SIZE frameFor(int clientWidth, int clientHeight) const;
    void fitContents();
    void layout();

    HINSTANCE instance = nullptr;
    HWND hwnd = nullptr;
    HACCEL accelerators = nullptr;
    HWND status = nullptr;
    HWND progressBar = nullptr;
    HWND phaseLabel = nullptr;
    HWND loadButton = nullptr;
    HWND fileSize = nullptr;
    HWND upgradeButton = nullptr;
    HWND unitChooser = nullptr;
    HWND signatureLabel = nullptr;
    HWND hintLabel = nullptr;
    HWND reasonLabel = nullptr;
    HWND tips = nullptr;
    HWND question = nullptr;

    UINT dpi = 96;
    HFONT font = nullptr;
    HFONT captionFont = nullptr;
    int lineHeight = 16;
    int averageChar = 7;
    int chooserHeight = 22;
    bool laying = false;
    HWND lastFocus = nullptr;

    std::wstring fileName;
    // A press came while an upgrade ran: the hint line says to wait.
    bool busyPressed = false;
    int reasonKind = 0;
    std::wstring refusalText;
    std::wstring upgradeTip;
    std::wstring loadTip;
    std::wstring title;
    std::wstring phaseFormat;
    int barValue = 0;
    std::unique_ptr<WindowController> controller;
};

#endif
