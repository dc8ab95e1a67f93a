// The plug-in's two dialog entry points as the host calls them: the library
// loaded with dlopen, the host's own resources current, a PostgreSQL KESTO
// database behind the settings file.
#include "export/outlocal_thread.h"
#include "platform/core/profile.h"
#include "platform/core/protect.h"
#include "platform/ui/dialog.h"
#include "platform/ui/msgbox.h"
#include "res/templates.h"
#include "tests/fault/fault_support.h"
#include "tests/support/host_fixture.h"
#include "tests/support/odbc_test.h"
#include "tests/support/ui_support.h"
#include "tests/support/samples.h"
#include "zurbase/zurbase_host.h"
#include "zurhost/plugin_loader.h"

#include <QCheckBox>
#include <QDateTimeEdit>
#include <QElapsedTimer>
#include <QInputMethodEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <optional>
#include <atomic>
#include <thread>

using namespace uitest;
using namespace kestotest;
using namespace std::chrono_literals;

namespace {

using faulttest::CPgServer;

// A login role that the server checks by password (SCRAM), ahead of the test
// server's trust rule, so that only the right password gets in; taken back,
// rule and role, when it goes.
class CPasswordRole {
public:
    CPasswordRole(std::string user, const std::string& password)
        : m_user(std::move(user)), m_hba(RequireEnv("KESTO_TEST_PG_DATA") + "/pg_hba.conf") {
        m_saved = ReadWholeFile(m_hba);
        // Left behind by a run that crashed.
        CPgServer::Psql("DROP ROLE IF EXISTS " + m_user);
        CPgServer::Psql("CREATE ROLE " + m_user + " LOGIN PASSWORD '" + password + "'");
        CPgServer::Psql("GRANT SELECT, INSERT, UPDATE ON rtsq, camimgs TO " + m_user);
        Rewrite("host kesto " + m_user + " 127.0.0.1/32 scram-sha-256\n" + m_saved);
        // The reload is asynchronous: wait until a wrong password is refused.
        EXPECT_TRUE(faulttest::WaitFor(
            [&] {
                return faulttest::RunCommand("PGPASSWORD=wrong " + RequireEnv("KESTO_TEST_PSQL") +
                                             " -w -U " + m_user + " -c 'SELECT 1'")
                           .status != 0;
            },
            std::chrono::seconds(10)));
    }
    ~CPasswordRole() {
        Rewrite(m_saved);
        CPgServer::Psql("DROP OWNED BY " + m_user);
        CPgServer::Psql("DROP ROLE " + m_user);
    }
    CPasswordRole(const CPasswordRole&) = delete;
    CPasswordRole& operator=(const CPasswordRole&) = delete;

private:
    void Rewrite(const std::string& content) {
        std::ofstream(m_hba, std::ios::trunc) << content;
        CPgServer::Psql("SELECT pg_reload_conf()");
    }
    std::string m_user, m_hba, m_saved;
};
const zur::CDateTime kSampleTime = zur::CDateTime::FromParts(2024, 3, 1, 10, 0, 0);

class PluginDialogs : public CUiTest {
protected:
    void SetUp() override {
        CUiTest::SetUp();
        // The host's own module is current, with a template of the same
        // number as the settings dialog: the plug-in must not take it.
        zur::DialogTemplate foreign{IDD_DBPARAM, "host dialog", "宋体", 9, 0, 0, 50, 20,
                                    zur::style::kPopup, {}};
        m_hostModule.AddDialog(foreign);
        zur::SetCurrentResourceModule(&m_hostModule);
        ResetKestoTables(Backend::Postgres);
        WriteSettings("");
        std::string error;
        m_plugin = CPluginLibrary::Load(RequireEnv("KESTO_BUILD_DIR") +
                                            "/lib/libZUREXTDB_KESTO.so",
                                        error);
        ASSERT_TRUE(m_plugin) << error;
        m_plugin->Entry().ZURLibInit();
    }
    // The settings file for the PostgreSQL database, with `moreKeys` (lines
    // of [DATABASE]) after the five.
    void WriteSettings(const std::string& moreKeys) {
        const DsnInfo pg = Dsn(Backend::Postgres);
        m_host.WriteFile("KESTO.ini", "[ERRORDATA]\nSAVEDATA=1\n[DATABASE]\nSOURCENAME=" + pg.dsn +
                                          "\nUSER=" + pg.user + "\nPASSWORD=" + pg.password + "\n" +
                                          moreKeys);
    }
    void RestartWithKeys(const std::string& moreKeys) {
        m_plugin->Entry().ZURLibExit();
        WriteSettings(moreKeys);
        m_plugin->Entry().ZURLibInit();
    }
    void TearDown() override {
        if (m_plugin)
            m_plugin->Entry().ZURLibExit();
        m_plugin.reset();
        zur::SetCurrentResourceModule(&m_module);
        CUiTest::TearDown();
    }
    // Calls an entry point that runs a modal dialog; `drive` acts on the
    // dialog of template `id` once it is open.
    void RunEntry(void (*entry)(), int id, const std::function<void(zur::CDialog&)>& drive) {
        bool drove = false;
        QTimer::singleShot(0, [&] {
            auto open = zur::FindOpenDialogs(id);
            if (open.size() != 1) {
                ADD_FAILURE() << "dialog " << id << " is not open";
                for (int other : {IDD_OUTLOCALDATA, IDD_DBPARAM})
                    for (zur::CDialog* d : zur::FindOpenDialogs(other))
                        d->EndDialog(IDCANCEL);
                return;
            }
            drove = true;
            drive(*open[0]);
        });
        entry();
        EXPECT_TRUE(drove);
        EXPECT_EQ(zur::GetCurrentResourceModule(), &m_hostModule);
    }
    std::string Ini() { return m_host.ReadFile("KESTO.ini"); }
    // The next start of the plug-in, with `file` as the settings file when
    // one is given.
    void Restart(const std::optional<std::string>& file = std::nullopt) {
        m_plugin->Entry().ZURLibExit();
        if (file)
            m_host.WriteFile("KESTO.ini", *file);
        m_plugin->Entry().ZURLibInit();
    }

    zur::CResourceModule m_hostModule{"host"};
    CHostEnvironment m_host;
    // Outlives TearDown, so that the plug-in has let go of the role first.
    std::optional<CPasswordRole> m_role;
    std::unique_ptr<CPluginLibrary> m_plugin;
};

} // namespace

TEST_F(PluginDialogs, SettingsDialogShowsTheCurrentValuesWithThePasswordMasked) {
    RunEntry(m_plugin->Entry().EditProperty, IDD_DBPARAM, [](zur::CDialog& dlg) {
        EXPECT_EQ(dlg.GetWindowText(), "数据库相关参数设置") << "the plug-in's template";
        EXPECT_EQ(Item<QLineEdit>(dlg, IDC_SOURCE_NAME)->text().toStdString(),
                  RequireEnv("KESTO_TEST_PG_DSN"));
        auto* password = Item<QLineEdit>(dlg, IDC_PASSWORD);
        EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        EXPECT_NE(password->displayText(), password->text());
        EXPECT_TRUE(Item<QCheckBox>(dlg, IDC_SAVE_ABNORMAL)->isChecked());
        dlg.EndDialog(IDCANCEL);
    });
}

TEST_F(PluginDialogs, ConfirmWritesAllFiveKeysAndTheNextStatementReconnects) {
    // One statement opens the connection.
    PhotoRecord photo{"http://cam/1.jpg", 1, zur::CDateTime::FromParts(2024, 3, 1, 8, 0, 0)};
    m_plugin->Entry().SavePhotoFile(photo);
    const auto before = zurbase::GetCounters();
    RunEntry(m_plugin->Entry().EditProperty, IDD_DBPARAM,
             [](zur::CDialog& dlg) { ClickItem(dlg, IDOK); });
    const std::string ini = Ini();
    for (const char* key : {"SAVEDATA=1", "SOURCENAME=", "PRENAME=", "USER=", "PASSWORD=ZPROT1:"})
        EXPECT_NE(ini.find(key), std::string::npos) << key << " in\n" << ini;
    EXPECT_EQ(zurbase::GetCounters().closes, before.closes + 1);
    photo.camId = 2;
    m_plugin->Entry().SavePhotoFile(photo);
    EXPECT_EQ(zurbase::GetCounters().openSuccesses, before.openSuccesses + 1);
    COdbcConnection db(Dsn(Backend::Postgres));
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM CAMIMGS"), "2");
}

TEST_F(PluginDialogs, ClearingTheCheckBoxWritesZeroAndNewValuesReachTheFile) {
    RunEntry(m_plugin->Entry().EditProperty, IDD_DBPARAM, [](zur::CDialog& dlg) {
        QTest::mouseClick(Item<QCheckBox>(dlg, IDC_SAVE_ABNORMAL), Qt::LeftButton);
        auto* prefix = Item<QLineEdit>(dlg, IDC_TABLE_PREFIX);
        Commit(prefix, QStringLiteral("public"));
        ClickItem(dlg, IDOK);
    });
    const std::string ini = Ini();
    EXPECT_NE(ini.find("SAVEDATA=0"), std::string::npos) << ini;
    EXPECT_NE(ini.find("PRENAME=public"), std::string::npos) << ini;
}

TEST_F(PluginDialogs, APasswordOf130BytesEnteredInTheDialogStillLogsInAfterTheNextStart) {
    std::string password;
    for (int i = 0; i < 21; ++i)
        password += "口令";
    password += "pw42";
    ASSERT_EQ(password.size(), 130u);
    const std::string user = "kesto_long_pw";
    m_role.emplace(user, password);
    RunEntry(m_plugin->Entry().EditProperty, IDD_DBPARAM, [&](zur::CDialog& dlg) {
        auto* userBox = Item<QLineEdit>(dlg, IDC_USER_NAME);
        auto* passwordBox = Item<QLineEdit>(dlg, IDC_PASSWORD);
        userBox->clear();
        Commit(userBox, QString::fromStdString(user));
        passwordBox->clear();
        Commit(passwordBox, QString::fromStdString(password));
        ClickItem(dlg, IDOK);
    });
    Restart();
    PhotoRecord photo{"http://cam/long.jpg", 7, zur::CDateTime::FromParts(2024, 3, 1, 8, 0, 0)};
    m_plugin->Entry().SavePhotoFile(photo);
    EXPECT_EQ(m_host.ErrorLog(), "");
    EXPECT_EQ(CPgServer::Psql("SELECT count(*) FROM camimgs"), "1");
    // The plug-in keeps its connection open: it is that role's.
    EXPECT_EQ(
        CPgServer::Psql("SELECT count(*) FROM pg_stat_activity WHERE usename = '" + user + "'"),
        "1");
}

TEST_F(PluginDialogs, BytesThatAreNotUtf8GoBackAsTheyCameUnlessTheOperatorEditsThem) {
    // An older installation's file: user and clear password in the Chinese
    // code page (操作员, 口令), a prefix that is neither that nor UTF-8.
    const std::string user = "\xB2\xD9\xD7\xF7\xD4\xB1";
    const std::string password = "\xBF\xDA\xC1\xEE";
    const std::string prefix = "\x80pre\xFF";
    Restart("[DATABASE]\nSOURCENAME=" + Dsn(Backend::Postgres).dsn + "\nUSER=" + user +
            "\nPRENAME=" + prefix + "\nPASSWORD=" + password + "\n");
    const auto stored = [] {
        std::string value;
        zur::GetProfileString("KESTO.ini", "DATABASE", "PASSWORD", "", value);
        std::string clear;
        EXPECT_EQ(zur::UnprotectSecret(value, clear), zur::UnprotectStatus::Opened) << value;
        return clear;
    };
    RunEntry(m_plugin->Entry().EditProperty, IDD_DBPARAM, [](zur::CDialog& dlg) {
        EXPECT_EQ(Item<QLineEdit>(dlg, IDC_USER_NAME)->text(), QStringLiteral("操作员"));
        EXPECT_EQ(Item<QLineEdit>(dlg, IDC_PASSWORD)->text(), QStringLiteral("口令"));
        EXPECT_EQ(Item<QLineEdit>(dlg, IDC_TABLE_PREFIX)->text(),
                  QStringLiteral("\uFFFDpre\uFFFD"));
        ClickItem(dlg, IDOK);
    });
    std::string ini = Ini();
    EXPECT_NE(ini.find("\nUSER=" + user + "\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("\nPRENAME=" + prefix + "\n"), std::string::npos) << ini;
    EXPECT_EQ(stored(), password);

    RunEntry(m_plugin->Entry().EditProperty, IDD_DBPARAM, [](zur::CDialog& dlg) {
        Commit(Item<QLineEdit>(dlg, IDC_USER_NAME), QStringLiteral("甲"));
        ClickItem(dlg, IDOK);
    });
    ini = Ini();
    EXPECT_NE(ini.find("\nUSER=操作员甲\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("\nPRENAME=" + prefix + "\n"), std::string::npos) << ini;
    EXPECT_EQ(stored(), password);
}

TEST_F(PluginDialogs, CancelEscapeAndTheCloseBoxChangeNothing) {
    const std::string ini = Ini();
    const std::vector<std::function<void(zur::CDialog&)>> ways{
        [](zur::CDialog& d) { ClickItem(d, IDCANCEL); },
        [](zur::CDialog& d) { QTest::keyClick(d.GetWidget(), Qt::Key_Escape); },
        [](zur::CDialog& d) { d.GetWidget()->close(); },
    };
    for (const auto& way : ways) {
        const auto before = zurbase::GetCounters();
        RunEntry(m_plugin->Entry().EditProperty, IDD_DBPARAM, [&](zur::CDialog& dlg) {
            Commit(Item<QLineEdit>(dlg, IDC_SOURCE_NAME), QStringLiteral("changed"));
            way(dlg);
        });
        EXPECT_EQ(Ini(), ini);
        EXPECT_EQ(zurbase::GetCounters().closes, before.closes);
    }
}

TEST_F(PluginDialogs, ExportEndToEndWithStop) {
    COdbcConnection db(Dsn(Backend::Postgres));
    db.Exec("INSERT INTO RTUNODE (CRTUID) VALUES (12), (30)");
    ASSERT_TRUE(zurbase::ExecLocalStore(
        "INSERT INTO RTU (ID, NAME) VALUES (12, 'North'), (30, '南岭');"
        "INSERT INTO SENSORDEF (ID, RTUID, SENSORNO, NAME) VALUES (2, 12, 1201, 't'),"
        "(3, 30, 3001, 't');"
        "INSERT INTO HISDATA (RTUID, SENSORDEFID, TIME, VALUE, STATE) VALUES "
        "(12, 2, '2024-03-01 08:30:00', 1.25, 0), (12, 2, '2024-03-01 09:30:00', 2.25, 0),"
        "(30, 3, '2024-03-01 08:45:00', 3.25, 0);"));
    const auto pick = [](zur::CDialog& dlg) {
        Item<QDateTimeEdit>(dlg, IDC_START_PICKER)
            ->setDateTime(QDateTime(QDate(2024, 3, 1), QTime(8, 0)));
        Item<QDateTimeEdit>(dlg, IDC_END_PICKER)
            ->setDateTime(QDateTime(QDate(2024, 3, 1), QTime(10, 0)));
        ClickItem(dlg, IDC_SELECT_ALL);
        ClickItem(dlg, IDOK);
    };
    // A whole run: two stations of two slices each.
    RunEntry(m_plugin->Entry().OutLocalData, IDD_OUTLOCALDATA, pick);
    EXPECT_TRUE(WaitFor([] { return zur::FindOpenDialogs(IDD_PROGRESSSHOW).empty(); }, 20000));
    EXPECT_EQ(db.Query("SELECT SENID, FACTV FROM RTSQ ORDER BY TIME"),
              (std::vector<std::vector<std::string>>{
                  {"1201", "1.25"}, {"3001", "3.25"}, {"1201", "2.25"}}));

    // Stop as soon as the window shows: the run ends after its current slice
    // and the window closes itself.
    db.Exec("DELETE FROM RTSQ");
    RunEntry(m_plugin->Entry().OutLocalData, IDD_OUTLOCALDATA, pick);
    auto windows = zur::FindOpenDialogs(IDD_PROGRESSSHOW);
    ASSERT_EQ(windows.size(), 1u);
    ClickItem(*windows[0], IDC_STOP);
    EXPECT_TRUE(WaitFor([] { return zur::FindOpenDialogs(IDD_PROGRESSSHOW).empty(); }, 20000));
    EXPECT_LT(std::stoi(db.Scalar("SELECT COUNT(*) FROM RTSQ")), 3);
}

// Only the user-interface thread replaces the settings, so the dialog copies
// them without waiting for the database lock: a worker inside a statement
// that waits for a locked table does not keep the operator from the dialog.
TEST_F(PluginDialogs, SettingsDialogOpensWhileAWorkerHoldsTheDatabaseLock) {
    COdbcConnection db(Dsn(Backend::Postgres));
    CTableLock rtsq("RTSQ", 10s);
    ASSERT_TRUE(rtsq.Held());
    CHostBatch batch({MakeSample(1, kSampleTime, 1.5f)});
    m_plugin->Entry().SaveRTDB(batch.Get());
    ASSERT_TRUE(WaitFor([&] { return CTableLock::Waiters(db, "RTSQ") > 0; }, 10000));
    bool openedWhileLocked = false;
    RunEntry(m_plugin->Entry().EditProperty, IDD_DBPARAM, [&](zur::CDialog& dlg) {
        openedWhileLocked = rtsq.Held() && CTableLock::Waiters(db, "RTSQ") > 0;
        EXPECT_EQ(Item<QLineEdit>(dlg, IDC_SOURCE_NAME)->text().toStdString(),
                  Dsn(Backend::Postgres).dsn);
        dlg.EndDialog(IDCANCEL);
    });
    EXPECT_TRUE(openedWhileLocked) << "the dialog waited for the worker's statement";
    rtsq.Release();
    EXPECT_TRUE(WaitFor([&] { return db.Scalar("SELECT COUNT(*) FROM RTSQ") == "1"; }, 10000));
}

// With the forwarding worker running into a locked RTSQ over and over, each
// wait of the user-interface thread and of the host's photo thread for the
// database lock ends with the worker's statement, which the statement
// time-out ends; once the table is free, writing goes on.
TEST_F(PluginDialogs, StatementTimeOutBoundsTheWaitsForTheDatabaseLock) {
    constexpr int kTimeoutSeconds = 1;
    RestartWithKeys("QUERYTIMEOUT=" + std::to_string(kTimeoutSeconds) + "\n");
    COdbcConnection db(Dsn(Backend::Postgres));
    ASSERT_TRUE(db.Exec("INSERT INTO RTUNODE (CRTUID) VALUES (12)"));
    ASSERT_TRUE(zurbase::ExecLocalStore("INSERT INTO RTU (ID, NAME) VALUES (12, 'North');"));
    CTableLock rtsq("RTSQ", 20s);
    ASSERT_TRUE(rtsq.Held());
    std::atomic<bool> feeding{true};
    std::thread feeder([&] {
        for (std::int32_t n = 0; feeding; ++n) {
            CHostBatch batch({MakeSample(100 + n, kSampleTime, 1.5f)});
            m_plugin->Entry().SaveRTDB(batch.Get());
            std::this_thread::sleep_for(50ms);
        }
    });
    const auto bounded = [&](const char* what, const std::function<void()>& run) {
        // The worker is inside a statement on RTSQ, holding the lock.
        ASSERT_TRUE(WaitFor([&] { return CTableLock::Waiters(db, "RTSQ") > 0; }, 5000)) << what;
        QElapsedTimer timer;
        timer.start();
        run();
        EXPECT_LT(timer.elapsed(), (kTimeoutSeconds + 1) * 1000) << what;
    };
    bounded("opening the export dialog", [&] {
        RunEntry(m_plugin->Entry().OutLocalData, IDD_OUTLOCALDATA, [](zur::CDialog& dlg) {
            EXPECT_EQ(Item<QListWidget>(dlg, IDC_STATION_LIST)->count(), 1);
            dlg.EndDialog(IDCANCEL);
        });
    });
    bounded("confirming the settings dialog", [&] {
        RunEntry(m_plugin->Entry().EditProperty, IDD_DBPARAM,
                 [](zur::CDialog& dlg) { ClickItem(dlg, IDOK); });
    });
    bounded("SavePhotoFile", [&] {
        m_plugin->Entry().SavePhotoFile(PhotoRecord{"http://cam/1.jpg", 1, kSampleTime});
    });
    EXPECT_TRUE(rtsq.Held()) << "the table was free before the end: nothing was tested";
    feeding = false;
    feeder.join();
    rtsq.Release();
    EXPECT_NE(m_host.ErrorLog().find("57014"), std::string::npos)
        << "the worker's statements were not ended by the time-out";
    EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM CAMIMGS"), "1");
    CHostBatch last({MakeSample(99, kSampleTime, 9.5f)});
    m_plugin->Entry().SaveRTDB(last.Get());
    EXPECT_TRUE(WaitFor(
        [&] { return db.Scalar("SELECT COUNT(*) FROM RTSQ WHERE SENID=99") == "1"; }, 30000));
}
