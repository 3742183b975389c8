#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QMetaMethod>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fake_clock.h"
#include "log.h"
#include "mainwindow.h"
#include "program_lock.h"
#include "signature.h"
#include "test_signer.h"
#include "translation.h"
#include "upgrade.h"
#include "vesk_sim.h"

// Everything the run writes (each test's folder, the window's settings and
// history) lives in this one folder, removed however the run ends.
static char runDir[] = "/tmp/vesk-window-XXXXXX";

static void removeRunDir()
{
    std::string clean = std::string("rm -rf '") + runDir + "'";
    if (system(clean.c_str()) != 0)
        fprintf(stderr, "cannot remove %s\n", runDir);
}

void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Every listing of the bus, counted on its way to the simulated hidapi.
static int enumerations = 0;
extern "C" struct hid_device_info *__real_hid_enumerate(unsigned short vendor, unsigned short product);
extern "C" struct hid_device_info *__wrap_hid_enumerate(unsigned short vendor, unsigned short product)
{
    enumerations++;
    return __real_hid_enumerate(vendor, product);
}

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
        std::string tmpl = std::string(runDir) + "/test-XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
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
        vesk_sim_watch_refuse(0);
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
    // A new window in place of the old one, its controls found again.
    void renew()
    {
        window.reset();
        window.reset(new MainWindow(nullptr));
        window->show();
        auto buttons = window->findChildren<QPushButton *>();
        load = buttons[0];
        upgrade = buttons[1];
        status = window->findChild<QLabel *>();
        bar = window->findChild<QProgressBar *>();
    }
    // The controls added beside the four, found as a screen reader finds them.
    QComboBox *chooser() const { return window->findChild<QComboBox *>(); }
    // The line that says what to do, "" while hidden.
    QString hint() const
    {
        for (QLabel *l : window->findChildren<QLabel *>())
            if (l->accessibleName() == "What to do")
                return l->isVisibleTo(window.get()) ? l->text() : QString();
        return QString("(no hint line)");
    }
    QLabel *reasonLine() const
    {
        for (QLabel *l : window->findChildren<QLabel *>())
            if (l->accessibleName() == QCoreApplication::translate("MainWindow", "Why it failed"))
                return l;
        return nullptr;
    }
    QString reason() const { return reasonLine()->isVisibleTo(window.get()) ? reasonLine()->text() : QString(); }
    // The record's own words, as the window must show them.
    static QString wordsOf(const upgrade_outcome &o)
    {
        char text[OUTCOME_TEXT_MAX];
        upgrade_outcome_text(&o, "press Upgrade", nullptr, nullptr, text, sizeof text);
        return QString::fromUtf8(text);
    }
    // Runs "Upgrade" with the device side's output kept off the test's.
    void upgradeQuietly()
    {
        CaptureStdout();
        CaptureStderr();
        emit upgrade->released();
        GetCapturedStdout();
        GetCapturedStderr();
    }
    // Drops `path` onto the window as a file manager would; whether it was taken.
    bool drop(const QString &path)
    {
        QMimeData data;
        data.setUrls({ QUrl::fromLocalFile(path) });
        QPoint at = window->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &enter);
        if (!enter.isAccepted())
            return false;
        QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(window.get(), &dropped);
        return dropped.isAccepted();
    }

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
const int NoLockHeld = -1;
// The longest a poll may keep the window from its events while it looks at
// a unit it does not hold: the short answer bound, and the drains of the
// open and the close (two reads of 100 ms each).
const int64_t LookBoundUs = (300 + 4 * 100) * 1000;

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

// With several Vesks attached the window offers a choice, names the unit it
// holds, and upgrades that one and no other.
TEST_F(Window, ChooserAppearsWithTwoUnitsAndTheUpgradeReachesOnlyTheChosen)
{
    vesk_sim_attach(VESK_SIM_APP);
    CaptureStdout();
    tick();
    EXPECT_FALSE(chooser()->isVisible()) << "one unit: no choice to make";
    EXPECT_EQ(status->text(), "Connected");

    int second = vesk_sim_unit_add(VESK_SIM_APP, nullptr);
    ASSERT_EQ(second, 1);
    ASSERT_EQ(vesk_sim_unit_set_version(second, "2.0.1"), 0);
    tick();
    GetCapturedStdout();
    ASSERT_TRUE(chooser()->isVisible()) << "the next poll shows the second unit";
    ASSERT_EQ(chooser()->count(), 2);
    EXPECT_EQ(chooser()->itemText(0), "Application, VSIM00000001 at 1-1, version 1.2.3");
    EXPECT_EQ(chooser()->itemText(1), "Application, VSIM00000002 at 1-2, version 2.0.1");
    EXPECT_EQ(chooser()->currentIndex(), 0) << "the unit it held stays chosen";
    EXPECT_EQ(status->text(), "Connected: VSIM00000001 at 1-1");

    CaptureStdout();
    chooser()->setCurrentIndex(1);
    GetCapturedStdout();
    EXPECT_EQ(status->text(), "Connected: VSIM00000002 at 1-2");
    EXPECT_EQ(title(), "Vesk One v2.0.1");
    EXPECT_EQ(vesk_sim_open_handles(), 1);

    std::string path = image(7 * 128);
    choose(path);
    size_t before = vesk_sim_unit_count(0, VESK_REQ_ANY);
    upgradeQuietly();
    EXPECT_EQ(status->text(), "Upgrading...Success");
    EXPECT_EQ(vesk_sim_unit_done_count(second), 1);
    EXPECT_EQ(vesk_sim_unit_count(second, VESK_REQ_FLASH_WRITE), 3u);
    size_t len = 0;
    const uint8_t *flash = vesk_sim_unit_flash(second, &len);
    FILE *f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> bytes(7 * 128);
    size_t got = fread(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    ASSERT_EQ(got, bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(flash, flash + bytes.size()), bytes);
    EXPECT_EQ(vesk_sim_unit_count(0, VESK_REQ_ANY), before) << "nothing reached the other unit";
    EXPECT_EQ(vesk_sim_unit_done_count(0), 0);
    EXPECT_EQ(title(), "Vesk One v2.0.1") << "the chosen unit is opened again";
    EXPECT_EQ(chooser()->currentIndex(), 1);
}

// Units come and go at the next poll; the one chosen is never silently
// swapped for another.
TEST_F(Window, UnitsComeAndGoAndTheChosenIsNeverSwapped)
{
    vesk_sim_attach(VESK_SIM_APP);
    int second = vesk_sim_unit_add(VESK_SIM_BOOTLOADER, nullptr);
    CaptureStdout();
    tick();
    EXPECT_TRUE(chooser()->isVisible());
    EXPECT_EQ(chooser()->itemText(1), "Bootloader, VSIM00000002 at 1-2");
    chooser()->setCurrentIndex(1);
    EXPECT_EQ(title(), "Bootloader");
    EXPECT_EQ(status->text(), "Connected: VSIM00000002 at 1-2");

    vesk_sim_unit_detach(second);
    tick(); // the keep-alive drops the handle
    tick();
    size_t other = vesk_sim_unit_count(0, VESK_REQ_ANY);
    tick();
    GetCapturedStdout();
    EXPECT_EQ(status->text(), "Disconnected");
    EXPECT_EQ(vesk_sim_open_handles(), 0);
    EXPECT_EQ(vesk_sim_unit_count(0, VESK_REQ_ANY), other) << "the other unit is left alone";
    EXPECT_TRUE(chooser()->isVisible()) << "the remaining unit can still be chosen";
    EXPECT_EQ(chooser()->count(), 1);
    EXPECT_EQ(chooser()->currentIndex(), -1);

    CaptureStdout();
    vesk_sim_unit_attach(second, VESK_SIM_BOOTLOADER);
    tick();
    EXPECT_EQ(status->text(), "Connected: VSIM00000002 at 1-2") << "the chosen unit came back";
    EXPECT_EQ(chooser()->currentIndex(), 1);

    vesk_sim_unit_detach(0);
    tick();
    GetCapturedStdout();
    EXPECT_FALSE(chooser()->isVisible()) << "the chosen unit alone: nothing to choose";
    EXPECT_EQ(status->text(), "Connected");
}

// A failed upgrade or open says why, in the device side's own words, and
// what to do; a success clears it.
TEST_F(Window, ReasonLineSaysWhy)
{
    struct Row {
        const char *name;
        int start;
        std::function<void()> arm;
        const char *words;
    } rows[] = {
        { "verify refused", VESK_SIM_BOOTLOADER, [] { vesk_sim_fault_refuse(VESK_REQ_VERIFY, 1, -1); },
          "The Vesk refused the check of the written image (it answered -1). The Vesk stays in its bootloader, its "
          "image partly written; press Upgrade to finish." },
        { "not back after the reboot", VESK_SIM_BOOTLOADER, [] { vesk_sim_set_reset_delay_us(60000000); },
          "The Vesk did not come back after the reboot into the new image. The Vesk was restarted into the new "
          "image but not told that the upgrade is done; plug it in again and press Upgrade to finish." },
        { "write refused", VESK_SIM_APP, [] { vesk_sim_fault_refuse(VESK_REQ_FLASH_WRITE, 2, -22); },
          "The Vesk refused the write of pages 3 to 5 (it answered -22)." },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        renew();
        vesk_sim_reset();
        vesk_sim_attach(row.start);
        row.arm();
        CaptureStdout();
        tick();
        GetCapturedStdout();
        choose(image(7 * 128));
        EXPECT_EQ(reason(), "");
        upgradeQuietly();
        EXPECT_EQ(status->text(), "Upgrading...Failed");
        EXPECT_NE(reason().indexOf(row.words), -1) << reason().toStdString();
        EXPECT_EQ(reason(), wordsOf(window->lastOutcome())) << "the record's words, none of the window's own";
    }
    // The next upgrade that succeeds clears it.
    vesk_sim_reset();
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    CaptureStdout();
    tick(); // the old handle is dead: dropped
    tick();
    GetCapturedStdout();
    upgradeQuietly();
    EXPECT_EQ(status->text(), "Upgrading...Success");
    EXPECT_EQ(reason(), "");
}

TEST_F(Window, ReasonLineForAFailedOpen)
{
    struct Row {
        const char *name;
        std::function<void()> arm;
        QString status;
        QString words;
    } rows[] = {
        { "another program", [] {}, "Another program is using the Vesk",
          "Another program is using the Vesk; close the other program, or wait for it to finish." },
        { "no permission", [] { vesk_sim_unit_refuse_open(0, VESK_SIM_APP); }, "Disconnected",
          "This user may not open the Vesk's /dev/hidraw node; install the udev rule 70-vesk.rules, or run as "
          "root." },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        vesk_sim_attach(VESK_SIM_APP);
        row.arm();
        choose(image(256));
        int other = row.status.startsWith("Another") ? program_lock_take() : NoLockHeld;
        CaptureStdout();
        tick();
        GetCapturedStdout();
        EXPECT_EQ(status->text(), row.status);
        EXPECT_EQ(reason(), row.words);
        EXPECT_TRUE(upgrade->toolTip().contains(row.status.startsWith("Another") ? "Another program" : "No Vesk"))
            << upgrade->toolTip().toStdString();
        program_lock_release(other);
        vesk_sim_unit_refuse_open(0, VESK_SIM_NONE);
        CaptureStdout();
        tick();
        GetCapturedStdout();
        EXPECT_EQ(status->text(), "Connected");
        EXPECT_EQ(reason(), "") << "gone once the Vesk opens";
        renew();
    }
}

// The bar names each step as it comes; the status line keeps its text.
TEST_F(Window, ProgressBarNamesThePhases)
{
    vesk_sim_attach(VESK_SIM_APP);
    CaptureStdout();
    tick();
    GetCapturedStdout();
    choose(image(4 * 128));
    QStringList formats;
    QStringList statuses;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (formats.isEmpty() || formats.back() != bar->format())
            formats << bar->format();
        if (statuses.isEmpty() || statuses.back() != status->text())
            statuses << status->text();
    });
    probe.start(0);
    upgradeQuietly();
    probe.stop();
    formats.removeAll("%p%");
    EXPECT_EQ(formats,
              (QStringList { "Rebooting into the bootloader...", "Writing %p %", "Verifying...", "Restarting...",
                             "Done" }));
    EXPECT_EQ(statuses.first(), "Upgrading...Please Wait");
    EXPECT_EQ(bar->format(), "%p%") << "the percentage again once it is over";
    EXPECT_EQ(bar->text(), "100%");
}

// Closing mid-upgrade asks; "Keep Upgrading" lets it finish, "Stop and
// Close" stops it at the next request, lets the Vesk go and closes.
TEST_F(Window, ClosingDuringAnUpgradeAsksFirst)
{
    struct Row {
        const char *name;
        const char *answer;
        bool closes;
    } rows[] = { { "keep upgrading", "Keep Upgrading", false }, { "stop and close", "Stop and Close", true } };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        vesk_sim_attach(VESK_SIM_BOOTLOADER);
        renew();
        CaptureStdout();
        tick();
        GetCapturedStdout();
        choose(image(30 * 128));
        QString question;
        bool asked = false;
        QObject::connect(bar, &QProgressBar::valueChanged, [&](int) {
            if (asked)
                return;
            asked = true;
            window->close();
            auto *box = window->findChild<QMessageBox *>();
            ASSERT_NE(box, nullptr);
            question = box->text();
            for (QAbstractButton *b : box->buttons())
                if (b->text() == row.answer)
                    b->click();
        });
        upgradeQuietly();
        EXPECT_TRUE(asked);
        EXPECT_TRUE(question.contains("stays in its bootloader")) << question.toStdString();
        EXPECT_TRUE(question.contains("the next upgrade finishes it"));
        EXPECT_EQ(window->isVisible(), !row.closes);
        EXPECT_EQ(window->findChild<QMessageBox *>() && window->findChild<QMessageBox *>()->isVisible(), false);
        if (row.closes) {
            EXPECT_EQ(status->text(), "Upgrading...Failed");
            EXPECT_LT(count(VESK_REQ_FLASH_WRITE), 10u) << "stopped at the next request";
            EXPECT_EQ(count(VESK_REQ_DONE), 0u);
            EXPECT_EQ(vesk_sim_open_handles(), 0);
            int lock = program_lock_take();
            EXPECT_GE(lock, 0) << "the Vesk was let go";
            program_lock_release(lock);
            EXPECT_NE(reason().indexOf("The upgrade was stopped before the write of pages"), -1);
        } else {
            EXPECT_EQ(status->text(), "Upgrading...Success");
            EXPECT_EQ(count(VESK_REQ_DONE), 1u);
        }
    }
}

// A dropped .bin is chosen as the dialog would choose it; the button shows
// its name and size, and its path in the tooltip.
TEST_F(Window, DropAFile)
{
    vesk_sim_attach(VESK_SIM_APP);
    CaptureStdout();
    tick();
    GetCapturedStdout();
    EXPECT_EQ(upgrade->toolTip(), "Choose a firmware file first");
    std::string path = image(2048, "dropped.bin");
    EXPECT_FALSE(drop(QString::fromStdString(dir + "/notes.txt"))) << "only firmware files";
    EXPECT_EQ(load->text(), "Load File");
    status->setText("unchanged");
    EXPECT_TRUE(drop(QString::fromStdString(path)));
    EXPECT_EQ(load->text(), "dropped.bin");
    EXPECT_EQ(load->toolTip(), QString::fromStdString(path) + QString::fromUtf8("\n1.2.3 → an unsigned image"))
        << "no key is trusted";
    QLabel *size = load->findChild<QLabel *>();
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->text(), QLocale().formattedDataSize(2048));
    EXPECT_TRUE(upgrade->isEnabled());
    EXPECT_EQ(status->text(), "unchanged");
    EXPECT_EQ(upgrade->toolTip(), "Flash the chosen file into the Vesk");
    // The next dialog opens where the dropped file was.
    choose("");
    EXPECT_EQ(captured.folder, QString::fromStdString(dir));
}

// Why "Upgrade" is disabled: no file, then no Vesk.
TEST_F(Window, DisabledUpgradeSaysWhy)
{
    tick();
    EXPECT_EQ(upgrade->toolTip(), "Choose a firmware file first");
    choose(image(256));
    EXPECT_FALSE(upgrade->isEnabled());
    EXPECT_EQ(upgrade->toolTip(), "No Vesk is connected");
}

// Every control is reached with Tab, in the order of the window, and
// every part of the window has a name for a screen reader.
TEST_F(Window, KeyboardAndAccessibleNames)
{
    vesk_sim_attach(VESK_SIM_APP);
    vesk_sim_unit_add(VESK_SIM_APP, nullptr);
    CaptureStdout();
    tick();
    GetCapturedStdout();
    upgrade->setEnabled(true);
    QWidget *order[] = { load, upgrade, chooser() };
    for (QWidget *w : order) {
        EXPECT_TRUE(w->focusPolicy() & Qt::TabFocus) << w->metaObject()->className();
        EXPECT_FALSE(w->accessibleName().isEmpty()) << w->metaObject()->className();
    }
    // The next control Tab reaches from each.
    auto next = [](QWidget *w) {
        do
            w = w->nextInFocusChain();
        while (!(w->focusPolicy() & Qt::TabFocus) || !w->isEnabled() || !w->isVisible());
        return w;
    };
    for (int i = 0; i < 2; i++)
        EXPECT_EQ(next(order[i]), order[i + 1]) << i;
    for (QWidget *w : std::initializer_list<QWidget *> { status, bar, reasonLine() })
        EXPECT_FALSE(w->accessibleName().isEmpty());
}

// In German the window speaks German, also in its reasons; in the C
// locale it shows its source texts.
TEST_F(Window, Languages)
{
    QTranslator *none = installTranslation(QCoreApplication::instance(), QLocale::c());
    EXPECT_EQ(none, nullptr) << "the C locale shows the source texts";
    EXPECT_EQ(installTranslation(QCoreApplication::instance(), QLocale(QLocale::English)), nullptr);

    QTranslator *german = installTranslation(QCoreApplication::instance(), QLocale(QLocale::German, QLocale::Germany));
    ASSERT_NE(german, nullptr);
    renew();
    EXPECT_EQ(status->text(), "Getrennt");
    EXPECT_EQ(load->text(), "Datei laden");
    EXPECT_EQ(upgrade->text(), "Aktualisieren");
    for (const char *const *text = upgrade_outcome_texts(); *text; text++) {
        QString de = QCoreApplication::translate("upgrade", *text);
        EXPECT_FALSE(de.isEmpty()) << *text;
        bool same = de == QString::fromUtf8(*text);
        EXPECT_TRUE(!same || QString::fromUtf8(*text).startsWith("{")) << "untranslated: " << *text;
    }
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    vesk_sim_fault_refuse(VESK_REQ_VERIFY, 1, -1);
    CaptureStdout();
    tick();
    GetCapturedStdout();
    EXPECT_EQ(status->text(), "Verbunden");
    choose(image(4 * 128));
    upgradeQuietly();
    EXPECT_EQ(status->text(), "Aktualisierung...Fehlgeschlagen");
    EXPECT_TRUE(reason().startsWith("Der Vesk hat abgelehnt: die Prüfung des geschriebenen Abbilds"))
        << reason().toStdString();
    EXPECT_TRUE(reason().endsWith("zum Abschließen „Aktualisieren“ drücken.")) << reason().toStdString();

    QCoreApplication::removeTranslator(german);
    delete german;
    renew();
    EXPECT_EQ(status->text(), "Disconnected");
    EXPECT_EQ(load->text(), "Load File");
}

// The unit an upgrade began with stays the window's after it, whatever
// else is plugged in meanwhile: "press Upgrade to finish" acts on that unit
// or, while it is gone, on nothing.
TEST_F(Window, KeepsTheUnitItUpgradedWhateverIsPluggedIn)
{
    struct Row {
        const char *name;
        bool pulled; // the upgraded unit leaves during the writes, else it stays in its bootloader
    } rows[] = { { "stays in its bootloader", false }, { "pulled during the writes", true } };
    // The device side's lines, kept off the test's own output.
    auto quietly = [](const std::function<void()> &run) {
        CaptureStdout();
        CaptureStderr();
        run();
        GetCapturedStdout();
        GetCapturedStderr();
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        // The unit plugged in meanwhile comes first on the bus in one row and
        // last in the other: its place must not matter.
        int upgraded = row.pulled ? 0 : vesk_sim_unit_add(VESK_SIM_NONE, nullptr);
        int other = row.pulled ? vesk_sim_unit_add(VESK_SIM_NONE, nullptr) : 0;
        vesk_sim_unit_attach(upgraded, VESK_SIM_APP);
        ASSERT_EQ(vesk_sim_unit_set_version(other, "9.9.9"), 0);
        renew();
        quietly([&] { tick(); });
        ASSERT_EQ(status->text(), "Connected");
        choose(image(10 * 128));
        if (row.pulled)
            vesk_sim_unit_power_cut_after_answer(upgraded, VESK_REQ_FLASH_WRITE, 2);
        else
            vesk_sim_unit_fault_refuse(upgraded, VESK_REQ_FLASH_WRITE, 2, -5);
        QMetaObject::Connection plug = QObject::connect(bar, &QProgressBar::valueChanged, [&](int) {
            if (!vesk_sim_unit_present(other, VESK_SIM_APP))
                vesk_sim_unit_attach(other, VESK_SIM_APP);
        });
        quietly([&] { emit upgrade->released(); });
        QObject::disconnect(plug);
        EXPECT_EQ(status->text(), "Upgrading...Failed");
        EXPECT_TRUE(reason().contains("press Upgrade")) << reason().toStdString();

        auto untouched = [&] {
            for (vesk_req_kind kind : { VESK_REQ_MEM, VESK_REQ_FLASH_WRITE, VESK_REQ_RESET, VESK_REQ_DONE })
                EXPECT_EQ(vesk_sim_unit_count(other, kind), 0u) << vesk_sim_kind_name(kind);
        };
        quietly([&] {
            for (int i = 0; i < 3; i++)
                tick();
        });
        untouched();
        EXPECT_TRUE(chooser()->isVisible());
        EXPECT_NE(title(), "Vesk One v9.9.9");
        if (row.pulled) {
            EXPECT_EQ(status->text(), "Disconnected");
            EXPECT_EQ(chooser()->currentIndex(), -1);
            EXPECT_EQ(chooser()->placeholderText(), "VSIM00000001 at 1-1, gone");
            EXPECT_EQ(vesk_sim_open_handles(), 0);
            emit upgrade->released();
            EXPECT_EQ(status->text(), "Error: No Device");
            untouched();
            vesk_sim_unit_plug_in(upgraded);
            quietly([&] { tick(); });
        }
        // Held all along, the unit keeps the upgrade's result on the status line.
        EXPECT_EQ(status->text(), row.pulled ? "Connected: VSIM00000001 at 1-1" : "Upgrading...Failed");
        EXPECT_EQ(title(), "Bootloader");
        ASSERT_GE(chooser()->currentIndex(), 0);
        EXPECT_TRUE(chooser()->currentText().startsWith("Bootloader, "));
        quietly([&] { emit upgrade->released(); });
        EXPECT_EQ(status->text(), "Upgrading...Success");
        EXPECT_EQ(vesk_sim_unit_done_count(upgraded), 1);
        untouched();
        EXPECT_EQ(vesk_sim_unit_done_count(other), 0);
    }
}

// A board put into the port of the unit the window holds, in the other
// personality, is not taken for it: the serial seen there tells them apart.
TEST_F(Window, AnotherBoardInTheHeldUnitsPortIsLeftAlone)
{
    int other = vesk_sim_unit_add(VESK_SIM_NONE, nullptr);
    vesk_sim_attach(VESK_SIM_APP);
    CaptureStdout();
    CaptureStderr();
    tick();
    choose(image(10 * 128));
    vesk_sim_fault_refuse(VESK_REQ_FLASH_WRITE, 2, -5);
    emit upgrade->released();
    tick();
    bool heldInBootloader = title() == "Bootloader";
    vesk_sim_detach();
    bool moved = vesk_sim_unit_set_location(other, "1-1") == 0;
    vesk_sim_unit_attach(other, VESK_SIM_APP);
    for (int i = 0; i < 3; i++)
        tick();
    emit upgrade->released();
    GetCapturedStdout();
    GetCapturedStderr();
    ASSERT_TRUE(heldInBootloader && moved);
    for (vesk_req_kind kind : { VESK_REQ_MEM, VESK_REQ_FLASH_WRITE, VESK_REQ_RESET, VESK_REQ_DONE })
        EXPECT_EQ(vesk_sim_unit_count(other, kind), 0u) << "only its version was asked: " << vesk_sim_kind_name(kind);
    EXPECT_EQ(status->text(), "Error: No Device");
    EXPECT_EQ(chooser()->placeholderText(), "VSIM00000001 at 1-1, gone");
}

// Units the window does not hold are asked their version with a short
// bound, once per arrival; a silent one is asked again only after the same
// back-off as the held unit, and one whose version cannot be read is not
// asked again.  No poll stalls the window for longer than one such look.
TEST_F(Window, UnitsNotHeldAreAskedBrieflyAndOncePerArrival)
{
    const int64_t tickUs = 300000;
    const int64_t second = 1000000;
    vesk_sim_attach(VESK_SIM_APP);
    int silent = vesk_sim_unit_add(VESK_SIM_NONE, nullptr);
    int tooLong = vesk_sim_unit_add(VESK_SIM_NONE, nullptr);
    ASSERT_EQ(vesk_sim_unit_set_version(tooLong, std::string(40, '7').c_str()), 0);
    CaptureStdout();
    CaptureStderr();
    tick();
    ASSERT_EQ(status->text(), "Connected");
    vesk_sim_unit_attach(silent, VESK_SIM_APP);
    vesk_sim_unit_attach(tooLong, VESK_SIM_APP);
    // Only the polls and the waits of the device side move the clock.
    fake_clock::set(fake_clock::now(), 0);
    int64_t start = fake_clock::now();
    int64_t longest = 0;
    std::vector<int64_t> silentAsked; // when, since the start
    for (int i = 0; i < 100; i++) {
        vesk_sim_unit_fault_silent(silent, VESK_REQ_VERSION, 1);
        size_t before = vesk_sim_unit_count(silent, VESK_REQ_VERSION);
        int64_t at = fake_clock::now();
        tick();
        longest = std::max(longest, fake_clock::now() - at);
        if (vesk_sim_unit_count(silent, VESK_REQ_VERSION) != before)
            silentAsked.push_back(at - start);
        fake_clock::advance(tickUs);
    }
    int64_t span = fake_clock::now() - start;
    EXPECT_LE(longest, LookBoundUs) << "one look at most per poll, and a short one";
    EXPECT_EQ(vesk_sim_unit_count(tooLong, VESK_REQ_VERSION), 1u) << "unreadable: asked once";
    ASSERT_GE(silentAsked.size(), 3u);
    // The same back-off as the held unit: 2 s, then 4 s, then 8 s, ...
    int64_t alone = 2 * second;
    for (size_t i = 1; i < silentAsked.size(); i++, alone *= 2) {
        SCOPED_TRACE(i);
        EXPECT_GE(silentAsked[i] - silentAsked[i - 1], alone);
        EXPECT_LT(silentAsked[i] - silentAsked[i - 1], alone + tickUs + LookBoundUs);
    }
    EXPECT_LT(span - silentAsked.back(), alone + tickUs + LookBoundUs) << "not asked before its back-off ended";
    EXPECT_EQ(vesk_sim_count(VESK_REQ_MEM), 100u) << "the held unit is polled at every tick meanwhile";
    ASSERT_EQ(chooser()->count(), 3);
    EXPECT_EQ(chooser()->itemText(0), "Application, VSIM00000001 at 1-1, version 1.2.3");
    EXPECT_EQ(chooser()->itemText(1), "Application, VSIM00000002 at 1-2");
    EXPECT_EQ(chooser()->itemText(2), "Application, VSIM00000003 at 1-3, version unreadable");

    // Back on the bus after leaving: a new arrival, asked again once.
    vesk_sim_unit_detach(tooLong);
    tick();
    vesk_sim_unit_attach(tooLong, VESK_SIM_APP);
    for (int i = 0; i < 5; i++)
        tick();
    EXPECT_EQ(vesk_sim_unit_count(tooLong, VESK_REQ_VERSION), 2u);
    GetCapturedStdout();
    GetCapturedStderr();
}

// Holding a unit on a quiet bus, the window sends its keep-alive at every
// poll and does not list the bus: the watch's safety re-scan lists it only
// if the system's folders of devices changed (which a busy machine may do),
// and units that come are heard at once.  Where the system tells of no plug
// events, it lists the bus at every poll as before.
TEST_F(Window, HoldingAUnitOnAQuietBusDoesNotListIt)
{
    struct Row {
        const char *name;
        bool events;
        int least, most; // listings in 30 s of polls
    } rows[] = { { "plug events", true, 0, 3 }, { "no plug events", false, 100, 200 } };
    const int64_t tickUs = 300000;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        vesk_sim_watch_refuse(row.events ? 0 : 1);
        vesk_sim_attach(VESK_SIM_APP);
        renew();
        CaptureStdout();
        tick();
        GetCapturedStdout();
        ASSERT_EQ(status->text(), "Connected");
        fake_clock::set(fake_clock::now(), 0);
        enumerations = 0;
        for (int i = 0; i < 100; i++) {
            tick();
            fake_clock::advance(tickUs);
        }
        EXPECT_LE(enumerations, row.most);
        EXPECT_GE(enumerations, row.least);
        EXPECT_EQ(vesk_sim_count(VESK_REQ_MEM), 100u);

        int second = vesk_sim_unit_add(VESK_SIM_APP, nullptr);
        ASSERT_EQ(vesk_sim_unit_set_version(second, "2.0.1"), 0);
        CaptureStdout();
        QCoreApplication::processEvents();
        tick();
        GetCapturedStdout();
        ASSERT_TRUE(chooser()->isVisible()) << "the unit plugged in is listed";
        EXPECT_EQ(chooser()->itemText(1), "Application, VSIM00000002 at 1-2, version 2.0.1");
    }
}

// With a key trusted, the window says who signed the chosen file, and an
// image the key does not vouch for leaves Upgrade disabled, saying why;
// pressing it anyway sends nothing.  A signed image older than what the
// unit runs is refused as soon as both are known.
TEST_F(Window, SignedImages)
{
    test_signer maker, stranger;
    ASSERT_TRUE(maker.ready && stranger.ready);
    stranger.id[0] = 9;
    char makerId[SIG_KEY_ID_HEX];
    sig_key_id_hex(maker.id, makerId);
    // The user's own key folder, gone again whatever happens.
    std::string keys = std::string(getenv("XDG_CONFIG_HOME")) + "/vesk-updater/keys.d";
    ASSERT_EQ(system(("mkdir -p -m 700 '" + keys + "'").c_str()), 0);
    std::shared_ptr<void> removeKeys(nullptr, [&](void *) { EXPECT_EQ(system(("rm -rf '" + keys + "'").c_str()), 0); });
    uint8_t line[2 + SIG_KEY_ID_LEN + SIG_PUBLIC_KEY_LEN] = { 'E', 'd' };
    memcpy(line + 2, maker.id, SIG_KEY_ID_LEN);
    memcpy(line + 2 + SIG_KEY_ID_LEN, maker.public_key, SIG_PUBLIC_KEY_LEN);
    std::string pub = "untrusted comment: maker\n" + test_signer::base64(line, sizeof line) + "\n";
    FILE *f = fopen((keys + "/maker.pub").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(pub.c_str(), f);
    fclose(f);

    struct Row {
        const char *name;
        const test_signer *by; // nullptr: no signature file
        std::string comment;
        bool alter;        // one byte of the image changed after signing
        QString line;      // beside the file
        QString refusal;   // in the reason line and the tooltip, "" when accepted
        QString onUpgrade; // the reason line once Upgrade is pressed, "" when it runs
    } rows[] = {
        { "signed", &maker, "product=vesk version=1.3.0", false,
          QString::fromUtf8("1.2.3 → 1.3.0, signed by key %1").arg(makerId), "", "" },
        { "unsigned", nullptr, "", false, "unsigned", "The image is not signed, and a signing key is trusted", "" },
        { "altered", &maker, "product=vesk version=1.3.0", true, "signature refused",
          "The image or its signature was altered since it was signed", "" },
        { "another key", &stranger, "product=vesk version=1.3.0", false, "signature refused", "which is not trusted",
          "" },
        { "another product", &maker, "product=other version=1.3.0", false, "signature refused",
          "signed for another product", "" },
        { "a downgrade", &maker, "product=vesk version=1.0.0", false,
          QString("signed, version 1.0.0 (key %1)").arg(makerId), "The Vesk runs 1.2.3, newer than the signed 1.0.0",
          "" },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vesk_sim_reset();
        vesk_sim_attach(VESK_SIM_APP);
        renew();
        CaptureStdout();
        CaptureStderr();
        tick();
        std::string path = image(4 * 128, std::string(row.name) + ".bin");
        if (row.by) {
            std::vector<uint8_t> bytes(4 * 128);
            FILE *in = fopen(path.c_str(), "rb");
            size_t got = fread(bytes.data(), 1, bytes.size(), in);
            fclose(in);
            FILE *sig = fopen((path + ".minisig").c_str(), "w");
            fputs(row.by->sign(bytes, row.comment).c_str(), sig);
            fclose(sig);
            EXPECT_EQ(got, bytes.size());
        }
        if (row.alter) {
            FILE *out = fopen(path.c_str(), "r+b");
            fputc(0x5A, out);
            fclose(out);
        }
        choose(path);
        QLabel *said = nullptr;
        for (QLabel *l : window->findChildren<QLabel *>())
            if (l->accessibleName() == "Signature")
                said = l;
        GetCapturedStdout();
        GetCapturedStderr();
        ASSERT_NE(said, nullptr);
        EXPECT_EQ(said->text(), row.line);
        EXPECT_TRUE(load->toolTip().endsWith("\n" + row.line)) << load->toolTip().toStdString();
        EXPECT_EQ(upgrade->isEnabled(), row.refusal.isEmpty());
        if (!row.refusal.isEmpty()) {
            EXPECT_TRUE(reason().contains(row.refusal)) << reason().toStdString();
            EXPECT_EQ(upgrade->toolTip(), reason());
        }
        size_t before = count(VESK_REQ_ANY);
        // The new image, once it runs, reports the version it was signed as.
        ASSERT_EQ(vesk_sim_set_version("1.3.0"), 0);
        upgradeQuietly();
        if (row.refusal.isEmpty() && row.onUpgrade.isEmpty()) {
            EXPECT_EQ(status->text(), "Upgrading...Success");
            EXPECT_EQ(vesk_sim_done_count(), 1);
            continue;
        }
        EXPECT_EQ(count(VESK_REQ_ANY), before) << "nothing reached the Vesk";
        EXPECT_TRUE(reason().contains(row.refusal.isEmpty() ? row.onUpgrade : row.refusal)) << reason().toStdString();
    }
}

// The window opens wide enough for its title and status, keeps every
// text of its bar on one line inside it, grows to show a reason whole,
// and after a failure shows no full bar.
TEST_F(Window, FitsWhatItSays)
{
    EXPECT_GE(window->width(), 360);
    for (const char *text :
         { "Rebooting into the bootloader...", "Writing 100 %", "Verifying...", "Restarting...", "Done", "Failed" }) {
        SCOPED_TRACE(text);
        EXPECT_LT(bar->fontMetrics().horizontalAdvance(text), bar->width() - 16);
    }
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    vesk_sim_fault_refuse(VESK_REQ_DONE, 1, -1);
    CaptureStdout();
    tick();
    GetCapturedStdout();
    choose(image(4 * 128));
    upgradeQuietly();
    ASSERT_EQ(status->text(), "Upgrading...Failed");
    QCoreApplication::processEvents();
    QLabel *why = reasonLine();
    ASSERT_FALSE(reason().isEmpty());
    EXPECT_GE(why->height(), why->heightForWidth(why->width())) << reason().toStdString();
    EXPECT_LT(bar->value(), 100) << "a failure does not look like a success";
    EXPECT_EQ(bar->text(), "Failed");
}

// While an upgrade runs, every control that cannot act is disabled; once
// it is over they act again.
TEST_F(Window, ButtonsKeepTheirStateDuringAnUpgradeAndAPressIsAnswered)
{
    vesk_sim_attach(VESK_SIM_APP);
    vesk_sim_unit_add(VESK_SIM_APP, nullptr);
    CaptureStdout();
    tick();
    GetCapturedStdout();
    choose(image(10 * 128));
    std::vector<bool> enabled;
    QString answered;
    QObject::connect(bar, &QProgressBar::valueChanged, [&](int) {
        if (!enabled.empty())
            return;
        enabled = { load->isEnabled(), upgrade->isEnabled(), chooser()->isEnabled() };
        emit upgrade->released();
        answered = hint();
    });
    upgradeQuietly();
    EXPECT_EQ(enabled, (std::vector<bool> { true, true, false })) << "the chooser cannot act, the buttons say why";
    EXPECT_EQ(answered, "An upgrade is running: wait until it ends.");
    EXPECT_EQ(count(VESK_REQ_DONE), 1u) << "one upgrade only";
    EXPECT_EQ(status->text(), "Upgrading...Success");
    EXPECT_EQ(hint(), "") << "the answer goes with the upgrade";
    EXPECT_TRUE(load->isEnabled());
    EXPECT_TRUE(chooser()->isEnabled());
}

// A unit that waits in its bootloader says how to finish.
TEST_F(Window, UnitInItsBootloaderSaysWhatToDo)
{
    vesk_sim_attach(VESK_SIM_APP);
    CaptureStdout();
    tick();
    EXPECT_EQ(hint(), "");
    vesk_sim_detach();
    tick();
    tick();
    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    tick();
    GetCapturedStdout();
    EXPECT_TRUE(hint().contains("load a firmware file and press Upgrade to finish")) << hint().toStdString();
    choose(image(4 * 128));
    EXPECT_TRUE(hint().endsWith("press Upgrade to finish.")) << hint().toStdString();
    EXPECT_FALSE(hint().contains("load a")) << hint().toStdString();
}

// Ctrl+O loads a file; Ctrl+Q closes, through the question while an upgrade runs.
TEST_F(Window, Shortcuts)
{
    auto action = [&](QKeySequence::StandardKey key) -> QAction * {
        for (QAction *a : window->actions())
            if (a->shortcut() == QKeySequence(key))
                return a;
        return nullptr;
    };
    ASSERT_NE(action(QKeySequence::Open), nullptr);
    ASSERT_NE(action(QKeySequence::Quit), nullptr);
    std::string path = image(4 * 128);
    answerDialog(QString::fromStdString(path));
    action(QKeySequence::Open)->trigger();
    EXPECT_EQ(load->text(), "fw.bin");

    vesk_sim_attach(VESK_SIM_BOOTLOADER);
    CaptureStdout();
    tick();
    bool asked = false;
    QObject::connect(bar, &QProgressBar::valueChanged, [&](int) {
        if (asked)
            return;
        action(QKeySequence::Quit)->trigger();
        asked = window->findChild<QMessageBox *>() != nullptr;
    });
    CaptureStderr();
    emit upgrade->released();
    GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_TRUE(asked);
    EXPECT_TRUE(window->isVisible()) << "not closed while it ran";
    action(QKeySequence::Quit)->trigger();
    EXPECT_FALSE(window->isVisible());
}

// Qt's own dialogs and buttons speak the user's language too.
TEST_F(Window, ToolkitTextsAreTranslated)
{
    QTranslator *qt = installToolkitTranslation(QCoreApplication::instance(), QLocale(QLocale::German));
    ASSERT_NE(qt, nullptr) << "Debian's qttranslations5-l10n";
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), "Abbrechen");
    QCoreApplication::removeTranslator(qt);
    delete qt;
    EXPECT_EQ(installToolkitTranslation(QCoreApplication::instance(), QLocale::c()), nullptr);
}

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The window remembers its last folder, and records its flashes: in the
    // run's own folder.
    if (!mkdtemp(runDir)) {
        perror("mkdtemp");
        return 1;
    }
    atexit(removeRunDir);
    setenv("XDG_CONFIG_HOME", runDir, 1);
    setenv("XDG_STATE_HOME", runDir, 1);
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
