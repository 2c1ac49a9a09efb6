// The window, system, hardware, diagnostics and cached-image calls: what
// reaches the application's hooks, the answers of the tests and checks, and
// the addresses the system's browser may open.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "games/DiagnosticsReport.h"
#include "games/EncryptedFile.h"
#include "games/SystemInformation.h"
#include "host/resources/ResourcePath.h"
#include "host/testing/PageCallFixture.h"

namespace {

// The provider's cached-address list, reached through the adapter the
// application uses over the real provider.
struct CachedUrls {
  // A set ignores repeated addresses and keeps them sorted, so a test can compare the whole
  // contents whatever the order of adding.
  void AddCachedUrls(const std::vector<std::string>& urls) { cached.insert(urls.begin(), urls.end()); }
  void DeleteCachedUrls(const std::vector<std::string>& urls) {
    // Erasing an address that is not in the set does nothing, so deleting twice is harmless.
    for (const std::string& url : urls) cached.erase(url);
  }
  std::vector<bool> AreUrlsCached(const std::vector<std::string>& urls) {
    std::vector<bool> answer;
    // One answer is pushed per address, in the order asked, so positions in the answer match
    // positions in the question.
    for (const std::string& url : urls) answer.push_back(cached.count(url) != 0);
    return answer;
  }
  std::optional<std::vector<unsigned char>> GetFileData(const std::string&) { return std::nullopt; }
  bool HasRatingFile(const std::string&) { return false; }
  // Left public so that a test can see the exact keys that arrive here after the adapter has
  // rewritten the page's addresses.
  std::set<std::string> cached;
};

// Installs hooks that only write a line into hooks_, so a test can tell which request reached the
// application and with what values. GoogleTest builds a new fixture for each test, so lines never
// carry over from one test to the next.
class SystemCallsTest : public PageCallFixture {
 protected:
  SystemCallsTest() {
    application_.verifyLauncher = Record("verify");
    application_.quit = Record("quit");
    application_.postMinimize = Record("minimize");
    application_.postMaximizeRestore = Record("maximize");
    application_.postClose = Record("close");
    // The three numbers are spelled into the line, so a test checks the values and their order,
    // not just that the hook ran.
    application_.setTitleArea = [this](int a, int b, int c) {
      hooks_.push_back("title " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c));
    };
    // The flag becomes "1 " or "0 " in front of the list. A refresh without a list therefore
    // leaves "survey 0 " with a trailing blank, which the expected text has to keep.
    application_.startHardwareInfoThread = [this](bool flag, const std::string& list) {
      hooks_.push_back(std::string("survey ") + (flag ? "1 " : "0 ") + list);
    };
    application_.startDiagnosticsThread = Record("diagnostics");
  }

  // A survey object whose last survey found an Intel processor of
  // performance 5000.
  std::shared_ptr<SystemInformation> MakeSystemInformation() {
    // The "last survey" is a file written here with the key and counter taken from the same
    // settings the object receives, so the object can decrypt it. The file is in place before the
    // object is made. Performance, confidence and memory come from this file, while disk space,
    // cores and word size come from the sources below.
    SystemInformationSettings settings;
    settings.workingFolder = folder_ / "";
    AesKey key{}, counter{};
    EXPECT_TRUE(ParseAesKey(settings.sysinfoKeyHex, key) && ParseAesKey(settings.sysinfoCounterStartHex, counter));
    std::string sysinfo =
        R"({"systemmem":8192,"cpu-info":[{"manufacturer":"Intel","family":"Core i7","model":4770,"modifier":"K",)"
        R"("frequency":3.5,"logicalcores":8,"performance":5000,"confidence":0.5}]})";
    EXPECT_TRUE(WriteEncryptedFile(folder_ / "sysinfo.dat", key, counter, sysinfo.data(), sysinfo.size()));
    SystemInformationSources sources;
    // 40 << 30 is 42949672960 bytes, or 40 GiB on a single volume. This is why a disk requirement
    // of 1 passes and one of 100 fails in the requirements test.
    sources.volumeBytesAvailable = [] { return std::vector<uint64_t>{uint64_t{40} << 30}; };
    sources.logicalCores = [] { return 8u; };
    sources.osBits = [] { return 64u; };
    return std::make_shared<SystemInformation>(settings, sources);
  }
};

TEST_F(SystemCallsTest, WindowAndApplicationRequests) {
  struct Case {
    const char* call;
    const char* arguments;
    const char* reply;
    const char* hook;
  };
  // In a reply the second element is the error code and the results start at the fourth, so a call
  // without results ends after the empty text. The title case with "40" shows that text is not
  // taken as a number and that missing arguments count as 0: the hook still runs, with three
  // zeros.
  const Case cases[] = {
      {"ClientExtensionVerifyLauncher", "[]", R"([5,0,""])", "verify"},
      {"ClientExtensionExit", "[]", R"([5,0,""])", "quit"},
      {"ClientExtensionMinimizeWindow", "[]", R"([5,0,""])", "minimize"},
      {"ClientExtensionMaximizeRestoreWindow", "[]", R"([5,0,""])", "maximize"},
      {"ClientExtensionCloseWindow", "[]", R"([5,0,""])", "close"},
      {"ClientExtensionSetTitleArea", "[40,120,32]", R"([5,0,""])", "title 40 120 32"},
      {"ClientExtensionSetTitleArea", R"(["40"])", R"([5,0,""])", "title 0 0 0"},
      {"ClientExtensionPreLogin", "[]", R"([5,0,""])", nullptr},
      {"ClientExtensionGetTitleName", "[]", R"([5,0,"","Quorin Launcher - Beta Version"])", nullptr},
      {"ClientExtensionGetDiagnosticTestOutputFilename", "[]", R"([5,0,"","QuorDiagnosticOutput.txt"])", nullptr},
      {"ClientExtensionIsSignInRequired", "[]", R"([5,0,"",false])", nullptr},
      {"ClientExtensionIsInOfflineMode", "[]", R"([5,0,"",false])", nullptr},
  };
  for (const Case& c : cases) {
    // Without this the lines of earlier cases would pile up and the exact comparison below would
    // fail from the second hook on.
    hooks_.clear();
    EXPECT_EQ(Call(c.call, c.arguments), c.reply) << c.call;
    // A null hook means that the call must be answered without touching the application, so the
    // list has to be empty.
    EXPECT_EQ(hooks_, c.hook ? std::vector<std::string>{c.hook} : std::vector<std::string>{}) << c.call;
  }
  // The label is set after the first title was answered, which shows that the title is put
  // together on each call.
  harness_.services.environmentLabel = "QA";
  EXPECT_EQ(Call("ClientExtensionGetTitleName"), R"([5,0,"","Quorin Launcher - Beta Version - QA Environment"])");
  harness_.offline.SetOffline(true);
  EXPECT_EQ(Call("ClientExtensionIsInOfflineMode"), R"([5,0,"",true])");
  // The table above got false for the sign-in question. An install action reported to the manager
  // is what turns the answer to true here.
  harness_.Manager().HandleInstallAction(7, true);
  EXPECT_EQ(Call("ClientExtensionIsSignInRequired"), R"([5,0,"",true])");
  EXPECT_EQ(Call("ClientExtensionSendSystemMessage", R"(["rvn.notifications.installedSuccessfully"])"),
            R"([5,0,""])");
  // The page sends only the key of the text, so the tray shows the text with its __game__
  // placeholder still in it.
  EXPECT_EQ(harness_.Tray(), std::vector<std::string>{"__game__ is installed"});
}

TEST_F(SystemCallsTest, VisibilityOfTheMainWindow) {
  bool minimized = false, active = false;
  EXPECT_EQ(Call("ClientExtensionGetClientVisibility"), R"([5,0,"","background"])") << "no main window";
  // Both hooks capture the locals by reference, so the loop below changes the window's state just
  // by assigning to them.
  application_.isMainWindowMinimized = [&] { return minimized; };
  application_.isMainWindowActive = [&] { return active; };
  // The first row sets both flags and expects "minimized", so the minimized test must come before
  // the active one. With neither flag set the window counts as background, the same answer as
  // having no window.
  const struct {
    bool minimized, active;
    const char* state;
  } cases[] = {{true, true, "minimized"}, {false, true, "active"}, {false, false, "background"}};
  for (const auto& c : cases) {
    minimized = c.minimized;
    active = c.active;
    EXPECT_EQ(Call("ClientExtensionGetClientVisibility"), std::string(R"([5,0,"",")") + c.state + "\"]");
  }
}

TEST_F(SystemCallsTest, ErrorCodeTests) {
  // Each call lists the codes it must accept. Every call is tried with all 14 codes, so a code
  // that belongs to one question is also shown to be refused by the others that do not list it.
  const struct {
    const char* call;
    std::set<int> trueFor;
  } cases[] = {
      {"ClientExtensionIsConnectionError", {21, 24, 25, 28, 44}},
      {"ClientExtensionIsUnverifiedEmailError", {57}},
      {"ClientExtensionIsUnverifiedDeviceError", {55}},
      {"ClientExtensionIsUnacceptedLegalDocsError", {56}},
      {"ClientExtensionIsUserAbortedError", {32}},
  };
  for (const auto& c : cases) {
    // 26 lies between accepted codes and guards against a range check such as 24 to 28. -24 guards
    // against dropping the sign.
    for (int code : {0, 1, 19, 21, 24, 25, 26, 28, 32, 44, 55, 56, 57, -24}) {
      std::string expected = c.trueFor.count(code) ? R"([5,0,"",true])" : R"([5,0,"",false])";
      EXPECT_EQ(Call(c.call, "[" + std::to_string(code) + "]"), expected) << c.call << " " << code;
    }
    // A code sent as text is no code.
    EXPECT_EQ(Call(c.call, R"(["24"])"), R"([5,0,"",false])") << c.call;
  }
}

TEST_F(SystemCallsTest, OnlyWebAddressesReachTheSystemsBrowser) {
  std::vector<std::string> opened;
  bool opens = true;
  // The hook records the address before answering, so a refused address can be told apart from one
  // that was passed on but not opened.
  application_.openUrl = [&](const std::string& url) {
    opened.push_back(url);
    return opens;
  };
  // The scheme is matched without regard to case and a leading blank is tolerated, while "httpx"
  // shows that starting with "http" is not enough.
  const struct {
    const char* url;
    bool opened;
  } cases[] = {
      {"https://www.quorin.net/news", true},
      {"HTTP://Example.com/", true},
      {" https://example.com/", true},
      {"file:///etc/passwd", false},
      {"/usr/bin/xterm", false},
      {"javascript:alert(1)", false},
      {"quorin://run/7", false},
      {"httpx://example.com/", false},
      {"", false},
  };
  for (const auto& c : cases) {
    opened.clear();
    std::string args = "[" + compat::browser::WriteJson(std::string(c.url)) + "]";
    EXPECT_EQ(Call("ClientExtensionOpenURLInExternalBrowser", args),
              c.opened ? R"([5,0,"",true])" : R"([5,0,"",false])")
        << c.url;
    // Checking the reply alone would miss an address that was handed to the browser and then
    // answered false.
    EXPECT_EQ(opened.size(), c.opened ? 1u : 0u) << c.url;
  }
  // The shell's refusal answers false.
  opens = false;
  EXPECT_EQ(Call("ClientExtensionOpenURLInExternalBrowser", R"(["https://example.com/"])"), R"([5,0,"",false])");
}

TEST_F(SystemCallsTest, FreeSpaceOfTheVolumeThatHoldsTheFolder) {
  namespace fs = std::filesystem;
  auto answer = [&](const std::string& folder) {
    auto reply = compat::browser::ParseJson(
        Call("ClientExtensionGetFreeSpaceForDrive", "[" + compat::browser::WriteJson(folder) + "]"));
    // The byte count arrives as decimal text in the first result. If it is not a number, stoull
    // throws and the test fails.
    return std::stoull(reply.value.GetList()->GetString(3));
  };
  // Other tests write meanwhile: the same volume, within a few megabytes.
  auto sameVolume = [](uint64_t answered, const fs::path& folder) {
    // The values are unsigned, so the smaller is taken from the larger to avoid wrapping round.
    // The allowed gap is 64 << 20, or 67108864 bytes, and an answer of 0 is never accepted.
    uint64_t expected = fs::space(folder).available;
    return answered > 0 && (answered > expected ? answered - expected : expected - answered) < (uint64_t{64} << 20);
  };
  // The form the install-folder calls give the page.
  auto windowsForm = [](std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
    return path;
  };
  std::string folder = folder_ / "games";
  fs::create_directories(folder);
  // "Seven" is never created, so even this first question depends on climbing to the parent. The
  // next one climbs two levels and uses backslashes as well.
  EXPECT_TRUE(sameVolume(answer(folder + "/Seven"), folder));
  // A folder not made yet: its nearest existing parent.
  EXPECT_TRUE(sameVolume(answer(windowsForm(folder + "/Seven/Data")), folder));
  // No part of this path is expected to exist, so the climb ends at the root.
  EXPECT_TRUE(sameVolume(answer("/no/such/volume/folder"), "/"));

  // A chosen folder on another volume than the launcher's (memory-backed
  // here), where the machine has one.
  const fs::path memory = "/dev/shm";
  struct stat memoryInfo {}, currentInfo {};
  // st_dev identifies the device that holds a path. Where /dev/shm is missing or on the same
  // device as the current folder, the check is skipped and the test still passes.
  if (stat(memory.c_str(), &memoryInfo) == 0 && stat(".", &currentInfo) == 0 &&
      memoryInfo.st_dev != currentInfo.st_dev) {
    std::error_code error;
    // The process id keeps test processes that run at the same time out of each other's folder.
    fs::path other = memory / ("quorin-space-" + std::to_string(::getpid()));
    ASSERT_TRUE(fs::create_directories(other));
    uint64_t answered = answer(windowsForm(other.string() + "/Games/Seven"));
    // The folder is removed before the checks, so a failed expectation leaves nothing behind. The
    // error_code form does not throw if the removal fails.
    fs::remove_all(other, error);
    EXPECT_TRUE(sameVolume(answered, memory)) << answered;
    EXPECT_FALSE(sameVolume(answered, fs::current_path())) << answered;
  }
}

TEST_F(SystemCallsTest, PageLogLinesBecomeTelemetry) {
  std::vector<std::string> events;
  // The two telemetry hooks write differently marked lines, so the final comparison shows which
  // route each log line took and in what order.
  harness_.services.telemetry.sendProductEvent = [&](const std::string& name, int, uint64_t product, int, int,
                                                     int code) {
    events.push_back("product " + name + " " + std::to_string(product) + " " + std::to_string(code));
  };
  harness_.services.telemetry.sendEvent = [&](const std::string& name, const std::string& code, const std::string&,
                                              const std::string&) { events.push_back("event " + name + " <" + code + ">"); };
  EXPECT_EQ(Call("ClientExtensionLogMessage", R"(["page_opened","7"])"), R"([5,0,""])");
  // "seven" is not a product number, so the line goes out as a plain event. The empty brackets
  // show that the text is not passed on as the event's code.
  EXPECT_EQ(Call("ClientExtensionLogMessage", R"(["page_closed","seven"])"), R"([5,0,""])");
  EXPECT_EQ(Call("ClientExtensionLogMessage", R"(["page_idle"])"), R"([5,0,""])");
  EXPECT_EQ(events, (std::vector<std::string>{"product page_opened 7 60", "event page_closed <>", "event page_idle <>"}));
}

TEST_F(SystemCallsTest, HardwareSurveyAndRequirements) {
  // No survey object yet: nothing starts and the check is refused.
  EXPECT_EQ(Call("ClientExtensionRefreshHardwareInfo"), R"([5,0,""])");
  EXPECT_EQ(Call("ClientExtensionCheckHardwareRequirements", R"([{"disk":1}])"), R"([5,19,""])");
  EXPECT_TRUE(hooks_.empty());

  std::shared_ptr<SystemInformation> information = MakeSystemInformation();
  // Once this hook is set the same two calls behave differently: the refresh starts a survey and
  // the check gets something to compare with.
  application_.systemInformation = [&] { return information; };
  EXPECT_EQ(Call("ClientExtensionRefreshHardwareInfo"), R"([5,0,""])");
  // The list is JSON carried inside a JSON string, hence the escaped quotes. The hook must receive
  // it unescaped but otherwise unchanged.
  EXPECT_EQ(Call("ClientExtensionSetHardwareListInfo", R"(["[{\"type\":\"cpu\"}]",true])"), R"([5,0,""])");
  EXPECT_EQ(hooks_, (std::vector<std::string>{"survey 0 ", R"(survey 1 [{"type":"cpu"}])"}));

  // Each known requirement is answered under its own name with "_acceptable" added, and an unknown
  // one is left out. With performance 5000, the Intel value 9000 replaces 100 and fails, while an
  // AMD value is ignored on this Intel processor and 100 passes. The confidence is the 0.5 stored
  // in the survey file.
  const struct {
    const char* requirements;
    const char* reply;
  } cases[] = {
      {R"({"disk":1})", R"({"disk_acceptable":true})"},
      {R"({"disk":100,"osBit":64,"cpuNumCores":4,"cpuMemory":16384})",
       R"({"disk_acceptable":false,"osBit_acceptable":true,"cpuNumCores_acceptable":true,"cpuMemory_acceptable":false})"},
      // The requirement for this machine's processor maker wins over the plain one.
      {R"({"cpuPower":100,"cpuPowerIntel":9000})", R"({"cpuPower_acceptable":false,"cpuPower_confidence":0.5})"},
      {R"({"cpuPower":100,"cpuPowerAMD":9000})", R"({"cpuPower_acceptable":true,"cpuPower_confidence":0.5})"},
      {R"({"other":1})", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("ClientExtensionCheckHardwareRequirements", std::string("[") + c.requirements + "]"),
              std::string(R"([5,0,"",)") + c.reply + "]")
        << c.requirements;
  }
  EXPECT_EQ(Call("ClientExtensionCheckHardwareRequirements", "[]"), R"([5,0,"",{}])");
}

TEST_F(SystemCallsTest, DiagnosticsReportRequests) {
  // The run is started even though no report object exists yet; only the hook is needed.
  EXPECT_EQ(Call("ClientExtensionRunDiagnosticTests"), R"([5,0,""])");
  EXPECT_EQ(hooks_, std::vector<std::string>{"diagnostics"});
  auto report = std::make_shared<DiagnosticsReport>(DiagnosticsSettings{}, DiagnosticsSources{});
  application_.diagnostics = [&] { return report; };
  EXPECT_EQ(Call("ClientExtensionCancelDiagnosticTests"), R"([5,0,""])");
  EXPECT_EQ(Call("ClientExtensionRunDiagnosticTests"), R"([5,0,""])");
  // Still two lines after three calls: cancelling goes to the report and starts no thread.
  EXPECT_EQ(hooks_, (std::vector<std::string>{"diagnostics", "diagnostics"}));
}

TEST_F(SystemCallsTest, CachedImagesCompareInTheProvidersForm) {
  // Without the provider nothing is cached.
  EXPECT_EQ(Call("ClientExtensionAreImagesCached", R"([["https://a/x.png"]])"), R"([5,0,"",[false]])");
  auto resources = std::make_shared<CachedUrls>();
  // The adapter passes addresses through CacheKeyOfUrl, so the provider only sees keys in that
  // form and the page may vary the spelling.
  application_.resources = std::make_shared<PageResourcesOf<CachedUrls>>(resources, &CacheKeyOfUrl);
  EXPECT_EQ(Call("ClientExtensionAddCachedImages",
                 R"([["HTTPS://Cdn.Example/Art/Hero.PNG","//b/y.png","file://cdn.example/art/hero.png"]])"),
            R"([5,0,""])");
  // Scheme and host are part of the address; a protocol-relative one is http.
  EXPECT_EQ(Call("ClientExtensionAreImagesCached",
                 R"([["https://cdn.example/Art/Hero.PNG?v=2","http://cdn.example/art/hero.png","http://b/y.png",)"
                 R"("file://cdn.example/art/hero.png",7]])"),
            R"([5,0,"",[true,false,true,false,false]])");
  EXPECT_EQ(Call("ClientExtensionDeleteCachedImages", R"([["http://B/Y.png"]])"), R"([5,0,""])");
  // The deletion matched "//b/y.png" through its http form in another case. The single key left
  // also proves that the file address was never stored.
  EXPECT_EQ(resources->cached, std::set<std::string>{"https://cdn.example/art/hero.png"});
  // A missing or non-list argument is an empty list.
  EXPECT_EQ(Call("ClientExtensionAreImagesCached", R"(["https://b/y.png"])"), R"([5,0,"",[]])");
  EXPECT_EQ(Call("ClientExtensionAddCachedImages"), R"([5,0,""])");
}

}  // namespace
