#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QMetaMethod>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fake_clock.h"
#include "log.h"
#include "mainwindow.h"
#include "program_lock.h"
#include "vesk_sim.h"

void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

QStringList debugLines;

// Only the debug stream: the platform's own warnings are not the window's.
void collect(QtMsgType type, const QMessageLogContext &, const QString &msg)
{
    if (type == QtDebugMsg)
        debugLines << msg;
}

// The window as a user sees it: its four controls, found through the
// widget tree, and its slots reached the way the toolkit reaches them.
class Window : public testing::Test {
protected:
    void SetUp() override
    {
        vesk_sim_reset();
        vesk_sim_set_geometry(512, 65536, 64, 49152);
        fake_clock::set(1700000000LL * 1000000);
        debugLines.clear();
        qInstallMessageHandler(collect);
        char tmpl[] = "/tmp/vesk-window-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        window.reset(new MainWindow(nullptr));
        window->show();
        auto buttons = window->findChildren<QPushButton *>();
        ASSERT_EQ(buttons.size(), 2);
        load = buttons[0];
        upgrade = buttons[1];
        status = window->findChild<QLabel *>();
        bar = window->findChild<QProgressBar *>();
    }
    void TearDown() override
    {
        window.reset();
        qInstallMessageHandler(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    void tick() { QMetaObject::invokeMethod(window.get(), "timerTop"); }
    std::string image(size_t bytes, const std::string &name = "fw.bin")
    {
        std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        for (size_t i = 0; i < bytes; i++)
            fputc((int)(i * 13 + 5) & 0xFF, f);
        fclose(f);
        return path;
    }
    // Presses "Load File" and answers the dialog with `path` (empty: cancel).
    void choose(const std::string &path)
    {
        answerDialog(QString::fromStdString(path));
        emit load->released();
    }
    static void answerDialog(const QString &path)
    {
        QTimer::singleShot(0, [path] {
            auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!dialog) {
                answerDialog(path);
                return;
            }
            captured.caption = dialog->windowTitle();
            captured.filters = dialog->nameFilters();
            captured.folder = dialog->directory().absolutePath();
            if (path.isEmpty()) {
                dialog->reject();
            } else {
                dialog->selectFile(path);
                static_cast<QDialog *>(dialog)->accept();
            }
        });
    }
    QString title() const { return window->windowTitle(); }
    // The simulated flash starts with the bytes of the file at `path`.
    static bool flashHolds(const std::string &path)
    {
        size_t len = 0;
        const uint8_t *flash = vesk_sim_flash(&len);
        FILE *f = fopen(path.c_str(), "rb");
        if (!f)
            return false;
        bool same = true;
        for (size_t i = 0; same && i < len; i++) {
            int c = fgetc(f);
            if (c == EOF)
                break;
            same = flash[i] == c;
        }
        fclose(f);
        return same;
    }
    size_t count(vesk_req_kind kind) const { return vesk_sim_count(kind); }

    struct Dialog {
        QString caption, folder;
        QStringList filters;
    };
    static Dialog captured;
    std::unique_ptr<MainWindow> window;
    QPushButton *load = nullptr, *upgrade = nullptr;
    QLabel *status = nullptr;
    QProgressBar *bar = nullptr;
    std::string dir;
};

Window::Dialog Window::captured;

} // namespace

TEST_F(Window, StartsDisconnectedWithUpgradeDisabled)
{
    EXPECT_EQ(status->text(), "Disconnected");
    EXPECT_EQ(bar->value(), 0);
    EXPECT_TRUE(bar->isTextVisible());
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_EQ(load->text(), "Load File");
    EXPECT_TRUE(load->isEnabled());
    EXPECT_EQ(upgrade->text(), "Upgrade");
    EXPECT_FALSE(upgrade->isEnabled());
    auto *timer = window->findChild<QTimer *>();
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->isActive());
    EXPECT_EQ(timer->interval(), 300);
    EXPECT_FALSE(timer->isSingleShot());
}

TEST_F(Window, MetaObjectHasThreePrivateSlotsInOrder)
{
    const QMetaObject *mo = window->metaObject();
    EXPECT_STREQ(mo->className(), "MainWindow");
    ASSERT_EQ(mo->methodCount() - mo->methodOffset(), 3);
    const char *names[] = { "on_click()", "upgrade_click()", "timerTop()" };
    for (int i = 0; i < 3; i++) {
        QMetaMethod m = mo->method(mo->methodOffset() + i);
        EXPECT_EQ(m.methodSignature(), names[i]);
        EXPECT_EQ(m.methodType(), QMetaMethod::Slot);
        EXPECT_EQ(m.access(), QMetaMethod::Private);
    }
    EXPECT_EQ(mo->propertyCount(), mo->propertyOffset());
    EXPECT_EQ(mo->enumeratorCount(), mo->enumeratorOffset());
}

TEST_F(Window, CheckReadyNeedsAFileAndADevice)
{
    EXPECT_EQ(window->checkReady(), -1);
    EXPECT_EQ(debugLines, QStringList { "No file selected\n" });

    debugLines.clear();
    choose(image(1024));
    EXPECT_EQ(window->checkReady(), -1);
    EXPECT_TRUE(debugLines.isEmpty());
    EXPECT_FALSE(upgrade->isEnabled());

    vesk_sim_attach(VESK_SIM_APP);
    tick();
    EXPECT_EQ(window->checkReady(), 0);
    EXPECT_TRUE(upgrade->isEnabled());
}

TEST_F(Window, SaysGoodbyeAndClosesItsHandle)
{
    vesk_sim_attach(VESK_SIM_APP);
    tick();
    window.reset();
    EXPECT_TRUE(debugLines.contains("Window Exiting"));
    EXPECT_EQ(vesk_sim_open_handles(), 0);
}

TEST_F(Window, FollowsTheDeviceComingAndGoing)
{
    tick();
    EXPECT_EQ(status->text(), "Disconnected");
    EXPECT_EQ(bar->value(), 0);

    vesk_sim_attach(VESK_SIM_APP);
    tick();
    EXPECT_EQ(status->text(), "Connected");
    EXPECT_EQ(title(), "Vesk One v1.2.3");
    EXPECT_FALSE(upgrade->isEnabled()) << "no file yet";

    choose(image(1024));
    EXPECT_TRUE(upgrade->isEnabled());
    EXPECT_EQ(load->text(), "fw.bin");

    tick();
    EXPECT_EQ(count(VESK_REQ_MEM), 1u) << "the keep-alive";
    EXPECT_EQ(status->text(), "Connected");

    bar->setValue(40);
    vesk_sim_detach();
    tick(); // the keep-alive fails and drops the handle, quietly
    EXPECT_EQ(status->text(), "Connected");
    tick();
    EXPECT_EQ(status->text(), "Disconnected");
    EXPECT_EQ(bar->value(), 0);
    EXPECT_TRUE(upgrade->isEnabled()) << "losing the device does not disable Upgrade";
    EXPECT_EQ(title(), "Vesk One v1.2.3");

    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    tick();
    EXPECT_EQ(status->text(), "Connected");
    EXPECT_EQ(title(), "Bootloader");
    EXPECT_EQ(count(VESK_REQ_VERSION), 1u) << "no version request to the bootloader";
}

TEST_F(Window, VersionAnswers)
{
    struct Row {
        const char *name;
        std::string version; // set on the device
        bool answer_without_key;
        QString title; // empty: title unchanged
        bool unusable;
    } rows[] = {
        { "five bytes", "1.2.3", false, "Vesk One v1.2.3", false },
        { "empty", "", false, "Vesk One v", false },
        { "UTF-8", "2.0-β", false, QString::fromUtf8("Vesk One v2.0-β"), false },
        { "32 bytes", std::string(32, '7'), false, "Vesk One v" + QString(32, '7'), false },
        { "33 bytes", std::string(33, '7'), false, "", true },
        { "200 bytes", std::string(200, 'x'), false, "", true },
        { "no key", "1.2.3", true, "", true },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        window.reset(new MainWindow(nullptr));
        status = window->findChild<QLabel *>();
        vesk_sim_reset();
        ASSERT_EQ(vesk_sim_set_version(row.version.c_str()), 0);
        if (row.answer_without_key) {
            const uint8_t answer[] = { 0x82, 0x00, 0xA0 };
            vesk_sim_fault_answer(VESK_REQ_VERSION, 1, answer, sizeof answer);
        }
        vesk_sim_attach(VESK_SIM_APP);
        window->setWindowTitle("before");
        CaptureStdout();
        tick();
        std::string out = GetCapturedStdout();
        EXPECT_EQ(status->text(), "Connected");
        EXPECT_EQ(title(), row.title.isEmpty() ? QString("before") : row.title);
        EXPECT_EQ(out.find("device data does not have version string\n") != std::string::npos, row.unusable) << out;
        EXPECT_EQ(count(VESK_REQ_VERSION), 1u);
    }
}

// A refused version request cost nothing, so the next poll opens the unit
// again; silence cost the whole receive time, so the unit is left alone
// for a while first.
TEST_F(Window, DeviceThatDoesNotAnswerTheVersionIsDropped)
{
    struct Row {
        const char *name;
        void (*fault)();
        QString text;
        int64_t aloneUs; // before the unit is opened again
    } rows[] = {
        { "refused", [] { vesk_sim_fault_refuse(VESK_REQ_VERSION, 1, -1); }, "Disconnected", 0 },
        { "silent", [] { vesk_sim_fault_silent(VESK_REQ_VERSION, 1); }, "The Vesk does not answer", 2000000 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        window.reset();
        window.reset(new MainWindow(nullptr));
        status = window->findChild<QLabel *>();
        vesk_sim_reset();
        vesk_sim_attach(VESK_SIM_APP);
        row.fault();
        window->setWindowTitle("before");
        CaptureStderr();
        tick();
        GetCapturedStderr();
        EXPECT_EQ(status->text(), row.text);
        EXPECT_EQ(title(), "before");
        EXPECT_EQ(vesk_sim_open_handles(), 0);
        if (row.aloneUs) {
            tick();
            EXPECT_EQ(count(VESK_REQ_ANY), 1u) << "left alone";
            EXPECT_EQ(status->text(), row.text);
            fake_clock::advance(row.aloneUs);
        }
        tick();
        EXPECT_EQ(status->text(), "Connected");
        EXPECT_EQ(title(), "Vesk One v1.2.3");
    }
}

// A unit that stops answering costs the whole receive time at each request:
// the window asks it once per back-off, a back-off that doubles up to a
// minute, and polls it at every tick again once it answers.
TEST_F(Window, UnitThatStopsAnsweringIsAskedOncePerBackOff)
{
    const int64_t tickUs = 300000;
    const int64_t second = 1000000;
    const QString silent = "The Vesk does not answer";
    vesk_sim_attach(VESK_SIM_APP);
    tick();
    ASSERT_EQ(status->text(), "Connected");
    // Only the polls and the device's waits move the clock.
    fake_clock::set(fake_clock::now(), 0);
    // Polls at the timer's pace until the unit gets a request: how long it
    // was left alone, with `quiet` false if it was held meanwhile or the
    // status line did not say why.
    auto timeAlone = [&](bool *quiet) {
        size_t before = count(VESK_REQ_ANY);
        int64_t start = fake_clock::now();
        *quiet = true;
        for (int i = 0; i < 1000; i++) {
            fake_clock::advance(tickUs);
            int64_t at = fake_clock::now();
            tick();
            if (count(VESK_REQ_ANY) != before) {
                EXPECT_EQ(count(VESK_REQ_ANY), before + 1) << "one request per back-off";
                return at - start;
            }
            *quiet = *quiet && status->text() == silent && vesk_sim_open_handles() == 0;
        }
        return int64_t(-1);
    };
    CaptureStderr();
    vesk_sim_fault_silent(VESK_REQ_ANY, 1);
    tick(); // the keep-alive times out
    EXPECT_EQ(status->text(), silent);
    EXPECT_EQ(vesk_sim_open_handles(), 0);
    int lock = program_lock_take();
    EXPECT_GE(lock, 0) << "the lock goes with the unit";
    program_lock_release(lock);

    // Each back-off ends with one version request to the reopened unit.
    for (int64_t seconds : { 2, 4, 8, 16, 32, 60, 60 }) {
        SCOPED_TRACE(seconds);
        vesk_sim_fault_silent(VESK_REQ_ANY, 1);
        bool quiet = false;
        int64_t alone = timeAlone(&quiet);
        EXPECT_TRUE(quiet);
        EXPECT_GE(alone, seconds * second);
        EXPECT_LT(alone, seconds * second + tickUs);
        EXPECT_EQ(status->text(), silent);
    }

    window->setWindowTitle("before");
    bool quiet = false;
    EXPECT_GE(timeAlone(&quiet), 60 * second);
    EXPECT_TRUE(quiet);
    EXPECT_EQ(status->text(), "Connected");
    EXPECT_EQ(title(), "Vesk One v1.2.3");
    for (int i = 0; i < 5; i++) {
        size_t polls = count(VESK_REQ_MEM);
        fake_clock::advance(tickUs);
        tick();
        EXPECT_EQ(count(VESK_REQ_MEM), polls + 1) << "tick " << i;
    }

    // An answer reset the back-off: the next silence costs the first one.
    vesk_sim_fault_silent(VESK_REQ_ANY, 1);
    tick();
    EXPECT_EQ(status->text(), silent);
    int64_t alone = timeAlone(&quiet);
    EXPECT_GE(alone, 2 * second);
    EXPECT_LT(alone, 2 * second + tickUs);
    EXPECT_EQ(status->text(), "Connected");
    GetCapturedStderr();
}

TEST_F(Window, KeepAliveFailureDropsTheHandleAndTheNextTickReopens)
{
    vesk_sim_attach(VESK_SIM_APP);
    tick();
    vesk_sim_fault_refuse(VESK_REQ_MEM, 1, -1);
    status->setText("unchanged");
    tick();
    EXPECT_EQ(status->text(), "unchanged");
    EXPECT_EQ(vesk_sim_open_handles(), 0);
    tick();
    EXPECT_EQ(status->text(), "Connected");
}

TEST_F(Window, FileDialog)
{
    choose("");
    EXPECT_EQ(status->text(), "Error: No File Selected");
    EXPECT_EQ(captured.caption, "Open File");
    EXPECT_EQ(captured.filters, QStringList { "Firmware (*.bin)" });
    EXPECT_EQ(load->text(), "Load File");

    vesk_sim_attach(VESK_SIM_APP);
    tick();
    status->setText("Error: earlier");
    choose(image(256, "first.bin"));
    EXPECT_EQ(load->text(), "first.bin");
    EXPECT_TRUE(upgrade->isEnabled());
    EXPECT_EQ(status->text(), "Error: earlier") << "a choice leaves the status line alone";

    choose("");
    EXPECT_EQ(status->text(), "Error: No File Selected");
    EXPECT_EQ(load->text(), "first.bin");
    EXPECT_TRUE(upgrade->isEnabled());
    emit upgrade->released();
    EXPECT_EQ(status->text(), "Error: No File");
}

TEST_F(Window, UpgradeNeedsAFileAndADevice)
{
    emit upgrade->released();
    EXPECT_EQ(status->text(), "Error: No File");
    EXPECT_TRUE(debugLines.contains("No file selected\n"));

    choose(image(1024));
    emit upgrade->released();
    EXPECT_EQ(status->text(), "Error: No Device");
    EXPECT_TRUE(window->findChild<QTimer *>()->isActive());
}

// A file that cannot be flashed is found before the unit is touched: the
// window says why, sends nothing and keeps the unit open in its application.
TEST_F(Window, UnreadableFileRebootsNothing)
{
    struct Row {
        const char *name;
        void (*spoil)(const std::string &path); // after it was chosen
        QString text;
    } rows[] = {
        { "missing", [](const std::string &p) { remove(p.c_str()); }, "Error: Cannot Read File" },
        { "empty", [](const std::string &p) { fclose(fopen(p.c_str(), "wb")); }, "Error: Empty File" },
        { "directory",
          [](const std::string &p) {
              remove(p.c_str());
              mkdir(p.c_str(), 0700);
          },
          "Error: Cannot Read File" },
    };
    vesk_sim_attach(VESK_SIM_APP);
    tick();
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = image(1024, std::string(row.name) + ".bin");
        choose(path);
        row.spoil(path);
        size_t before = count(VESK_REQ_ANY);
        CaptureStderr();
        emit upgrade->released();
        GetCapturedStderr();
        EXPECT_EQ(status->text(), row.text);
        EXPECT_EQ(count(VESK_REQ_ANY), before) << "nothing was sent";
        EXPECT_EQ(count(VESK_REQ_RESET), 0u);
        EXPECT_TRUE(vesk_sim_present(VESK_SIM_APP));
        EXPECT_FALSE(vesk_sim_present(VESK_SIM_BOOTLOADER));
        EXPECT_EQ(vesk_sim_open_handles(), 1);
        EXPECT_EQ(title(), "Vesk One v1.2.3");
        EXPECT_TRUE(upgrade->isEnabled());
        EXPECT_TRUE(window->findChild<QTimer *>()->isActive());
        size_t polls = count(VESK_REQ_MEM);
        tick();
        EXPECT_EQ(count(VESK_REQ_MEM), polls + 1) << "the handle is still the window's";
    }
}

TEST_F(Window, UpgradeRunsFromTheWindow)
{
    vesk_sim_attach(VESK_SIM_APP);
    tick();
    std::string path = image(10 * 128);
    choose(path);

    std::vector<int> values;
    QStringList titles, texts;
    bool timerRan = false;
    QObject::connect(bar, &QProgressBar::valueChanged, [&](int v) {
        values.push_back(v);
        titles << title();
        texts << status->text();
        timerRan = timerRan || window->findChild<QTimer *>()->isActive();
    });
    CaptureStdout();
    emit upgrade->released();
    GetCapturedStdout();

    EXPECT_EQ(values, (std::vector<int> { 30, 60, 90, 100 })) << "0 was already shown";
    EXPECT_EQ(titles.front(), "Upgrading");
    EXPECT_EQ(texts.front(), "Upgrading...Please Wait");
    EXPECT_FALSE(timerRan);
    EXPECT_EQ(status->text(), "Upgrading...Success");
    EXPECT_FALSE(upgrade->isEnabled());
    EXPECT_EQ(title(), "Vesk One v1.2.3") << "the device is found again";
    EXPECT_TRUE(window->findChild<QTimer *>()->isActive());
    EXPECT_EQ(vesk_sim_done_count(), 1);
    EXPECT_TRUE(debugLines.contains("\"" + QString::fromStdString(path) + "\""));
    EXPECT_TRUE(flashHolds(path));

    tick(); // back in step with the device
    EXPECT_EQ(status->text(), "Upgrading...Success");
    EXPECT_TRUE(upgrade->isEnabled() == false);
}

TEST_F(Window, FailedUpgradeKeepsUpgradeEnabled)
{
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    tick();
    choose(image(4 * 128));
    vesk_sim_fault_refuse(VESK_REQ_VERIFY, 1, -1);
    CaptureStdout();
    testing::internal::CaptureStderr();
    emit upgrade->released();
    GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status->text(), "Upgrading...Failed");
    EXPECT_TRUE(upgrade->isEnabled());
    EXPECT_EQ(title(), "Bootloader") << "the device is still in its bootloader";
    EXPECT_EQ(vesk_sim_open_handles(), 1) << "only the window's fresh handle";
}

TEST_F(Window, PressesDuringAnUpgradeAreIgnoredAndClosingDoesNotCrash)
{
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    tick();
    choose(image(10 * 128));
    bool pressed = false;
    QObject::connect(bar, &QProgressBar::valueChanged, [&](int) {
        if (pressed)
            return;
        pressed = true;
        emit upgrade->released();
        emit load->released(); // would open a dialog that nobody answers
        window->close();
    });
    CaptureStdout();
    emit upgrade->released();
    GetCapturedStdout();
    EXPECT_TRUE(pressed);
    EXPECT_EQ(count(VESK_REQ_MEM), 1u) << "one upgrade only";
    EXPECT_EQ(count(VESK_REQ_DONE), 1u);
    EXPECT_EQ(status->text(), "Upgrading...Success");
    EXPECT_EQ(load->text(), "fw.bin");
}

// Another program holds the Vesk: the window touches no device, says why,
// and takes over at the first poll after the other program let go.
TEST_F(Window, AnotherProgramHoldsTheVesk)
{
    vesk_sim_attach(VESK_SIM_APP);
    int other = program_lock_take();
    ASSERT_GE(other, 0);
    tick();
    EXPECT_EQ(status->text(), "Another program is using the Vesk");
    EXPECT_EQ(vesk_sim_count(VESK_REQ_ANY), 0u);
    EXPECT_EQ(vesk_sim_open_handles(), 0);

    program_lock_release(other);
    CaptureStdout();
    tick();
    GetCapturedStdout();
    EXPECT_EQ(status->text(), "Connected");
    EXPECT_EQ(program_lock_take(), LOCK_BUSY) << "the window holds the lock while it holds the device";

    vesk_sim_detach();
    tick(); // the keep-alive drops the handle, and the lock with it
    int after = program_lock_take();
    EXPECT_GE(after, 0);
    program_lock_release(after);
}

// The reboot waits and searches of an upgrade last seconds; the window
// must keep handling events through them, not only at progress reports.
TEST_F(Window, EventsRunWhileTheDeviceReboots)
{
    vesk_sim_attach(VESK_SIM_APP);
    tick();
    choose(image(4 * 128));
    int duringReboot = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (status->text() == "Upgrading...Please Wait" && vesk_sim_open_handles() == 0)
            duringReboot++;
    });
    probe.start(0);
    CaptureStdout();
    emit upgrade->released();
    GetCapturedStdout();
    probe.stop();
    EXPECT_EQ(status->text(), "Upgrading...Success");
    EXPECT_GT(duringReboot, 10);
}

// The power goes during the page writes: the window says the upgrade
// failed, its poll finds the unit back in its bootloader once it has power
// again, and a second "Upgrade" completes it.
TEST_F(Window, PowerCutDuringTheWritesIsRecoveredByUpgradingAgain)
{
    vesk_sim_attach(VESK_SIM_APP);
    tick();
    std::string path = image(10 * 128);
    choose(path);
    vesk_sim_unit_power_cut_after_answer(0, VESK_REQ_FLASH_WRITE, 2);
    CaptureStdout();
    testing::internal::CaptureStderr();
    emit upgrade->released();
    EXPECT_EQ(status->text(), "Upgrading...Failed");
    EXPECT_TRUE(upgrade->isEnabled());

    tick();
    EXPECT_EQ(status->text(), "Disconnected") << "the unit has no power";
    vesk_sim_unit_plug_in(0);
    tick();
    EXPECT_EQ(status->text(), "Connected");
    EXPECT_EQ(title(), "Bootloader");

    emit upgrade->released();
    GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(status->text(), "Upgrading...Success");
    EXPECT_EQ(vesk_sim_done_count(), 1);
    EXPECT_TRUE(flashHolds(path));
}

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
