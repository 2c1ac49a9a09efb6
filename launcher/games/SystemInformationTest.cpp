/*
 * Drives the hardware survey from report text to the page's requirement answers, along with the
 * estimates, the encrypted files and the hardware list behind it. The fixture gives each test its
 * own folder, a telemetry recorder and a list of survey results; the objects under test write to
 * these and the tests read them back afterwards. Parsing and estimating are checked with fixed
 * tables, mostly against a database filled in memory. The survey tests replace the display tool
 * with a function or a shell command, which normally writes a report to the path in its first
 * argument. Many expectations are exact event codes, so changing a code in the launcher breaks
 * them.
 */
#include "SystemInformation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "TestFolder.h"
#include "os/DisplayReport.h"

namespace {

// Collects telemetry in memory. The callbacks from Sink hold this object's address, so it must
// stay in place and outlive everything that was given the sink.
struct Recorded {
  // One row per event, in the callback's order: the name, then the code, then two more strings.
  // HasCode and HasEvent rely on these positions.
  std::vector<std::vector<std::string>> events;
  // Rows are kept as text, so comparisons also fix the number format: a card that is not
  // recognised reports "0" where a recognised one without a record reports "0.000000".
  std::vector<std::vector<std::string>> hardware;
  TelemetrySink Sink() {
    TelemetrySink sink;
    sink.sendEvent = [this](const std::string& n, const std::string& c, const std::string& a, const std::string& b) {
      events.push_back({n, c, a, b});
    };
    sink.sendHardwareEvent = [this](const std::string& k, const std::string& v, const std::string& c,
                                    const std::string& p) { hardware.push_back({k, v, c, p}); };
    return sink;
  }
  bool HasCode(const std::string& code) const {
    for (const auto& e : events) {
      if (e[1] == code) return true;
    }
    return false;
  }
  // An empty code matches any code, so a call with one argument checks the name alone.
  bool HasEvent(const std::string& name, const std::string& code = {}) const {
    for (const auto& e : events) {
      if (e[0] == name && (code.empty() || e[1] == code)) return true;
    }
    return false;
  }
};

// The arguments come in reading order, but HardwareRecord is filled as family, modifier, maker,
// type. All four are strings, so a swapped pair would still compile and simply match nothing.
// Names are given in lower case, the form in which the database compares them.
HardwareRecord Record(const char* maker, const char* family, const char* modifier, const char* type, uint32_t model,
                      float frequency, uint32_t performance) {
  return HardwareRecord{family, modifier, maker, type, model, frequency, performance};
}

// Three cards, with the unrecognised one in the middle, show that parsing goes on past it. Display
// and dedicated memory differ on both real cards, so the tests can tell which of the two was
// taken.
const char* const kReport =
    "------------------\r\nSystem Information\r\n------------------\r\n"
    "           Processor: Intel(R) Core(TM) i7-4770K CPU @ 3.50GHz (8 CPUs), ~3.5GHz\r\n"
    "              Memory: 16384MB RAM\r\n"
    "---------------\r\nDisplay Devices\r\n---------------\r\n"
    "           Card name: NVIDIA GeForce GTX 970\r\n"
    "      Display Memory: 8100 MB\r\n    Dedicated Memory: 4058 MB\r\n"
    "           Card name: Microsoft Basic Display Adapter\r\n"
    "      Display Memory: 0 MB\r\n    Dedicated Memory: 0 MB\r\n"
    "           Card name: Intel(R) HD Graphics 4600\r\n"
    "      Display Memory: 1792 MB\r\n    Dedicated Memory: 128 MB\r\n";

// Sinks and callbacks made here point back into the fixture, so an object built from Sources must
// not live beyond the test that made it.
class SystemInformationTest : public ::testing::Test {
 protected:
  // The default keys are kept, so a second object built from these settings can read the file that
  // a first one wrote.
  SystemInformationSettings Settings() const {
    SystemInformationSettings settings;
    settings.workingFolder = folder_.Path().string();
    return settings;
  }
  // The core count is fixed at 8, whatever number of CPUs a report line names. The disk and system
  // width functions are not set here; a test that checks them supplies its own.
  SystemInformationSources Sources() {
    SystemInformationSources sources;
    sources.telemetry = recorded_.Sink();
    sources.logicalCores = [] { return 8u; };
    sources.onSurveyFinished = [this](bool ok) { finished_.push_back(ok); };
    return sources;
  }
  // Records are set directly instead of going through Load, so the result does not depend on a
  // pack file or on the page's list.
  HardwareDatabase Database(std::vector<HardwareRecord> records = {}) {
    HardwareDatabase db(HardwareDatabaseSettings{}, recorded_.Sink());
    db.SetRecords(std::move(records));
    return db;
  }
  // A display tool that writes the given report into its output file.
  compat::ToolCommand ReportTool(std::string report) {
    compat::ToolCommand tool;
    // The report is captured by value because the command is kept and run after this function has
    // returned.
    tool.builtin = [report](const std::vector<std::string>& args, int) {
      // Binary mode writes the "\r\n" line ends unchanged. The temporary stream closes at the end
      // of the statement, so the report is complete on disk before the tool returns success.
      std::ofstream(args.at(0), std::ios::binary) << report;
      return 0;
    };
    return tool;
  }

  TestFolder folder_;
  Recorded recorded_;
  std::vector<bool> finished_;
};

// Failed parses are compared field by field too: the record keeps whatever was recognised before
// the failure, and callers can see that partial state.
TEST_F(SystemInformationTest, ProcessorLines) {
  struct Case {
    const char* line;
    bool ok;
    const char* manufacturer;
    const char* family;
    const char* modifier;
    uint32_t model;
    float frequency;
    uint32_t cores;
  };
  // The frequency is the one after "~", not the one after "@": the i5-2500 line says 3.30GHz but
  // gives 3.5, from "~3500MHz" divided by 1000. A letter before the model counts as modifier just
  // like one after it, so G3258 gives "G" and 3258. The Ryzen line shows the maker being kept
  // although its family is unknown.
  const Case cases[] = {
      {"Intel(R) Core(TM) i7-4770K CPU @ 3.50GHz (8 CPUs), ~3.5GHz", true, "Intel", "Core i7", "K", 4770, 3.5f, 8},
      {"Intel(R) Core(TM) i5-2500 CPU @ 3.30GHz (4 CPUs), ~3500MHz", true, "Intel", "Core i5", "", 2500, 3.5f, 8},
      {"Intel(R) Pentium(R) CPU G3258 @ 3.20GHz (2 CPUs), ~3.2GHz", true, "Intel", "Pentium", "G", 3258, 3.2f, 8},
      {"Intel(R) Core(TM)2 Quad CPU Q6600 @ 2.40GHz (4 CPUs), ~2.4GHz", true, "Intel", "Core2 Quad", "Q", 6600, 2.4f,
       8},
      {"AMD Athlon(tm) X4 860K Quad Core Processor (4 CPUs), ~3.7GHz", true, "AMD", "Athlon X4", "K", 860, 3.7f, 8},
      {"AMD A10-7850K Radeon R7, 12 Compute Cores 4C+8G (4 CPUs), ~3.7GHz", true, "AMD", "A10", "K", 7850, 3.7f, 8},
      // The text after "athlon " begins with letters: no model.
      {"AMD Athlon(tm) II X2 250 Processor (2 CPUs), ~3.0GHz", false, "AMD", "Athlon", "II", 0, 0, 0},
      // No "~": family and model, but neither frequency nor cores.
      {"Intel(R) Core(TM) i7-4770K CPU @ 3.50GHz (8 CPUs)", false, "Intel", "Core i7", "K", 4770, 0, 0},
      {"AMD Ryzen 7 5800X 8-Core Processor (16 CPUs), ~3.8GHz", false, "AMD", "", "", 0, 0, 0},
      {"ARMv8 Processor rev 1 (v8l) (4 CPUs), ~1.5GHz", false, "", "", "", 0, 0, 0},
  };
  HardwareDatabase db = Database();
  for (const Case& c : cases) {
    // A new record for each line; otherwise fields that a failed parse leaves alone would still
    // show the previous line's values.
    ProcessorRecord p;
    EXPECT_EQ(SystemInformation::ParseProcessorLine(c.line, 8, db, p), c.ok) << c.line;
    EXPECT_EQ(p.manufacturer, c.manufacturer) << c.line;
    EXPECT_EQ(p.family, c.family) << c.line;
    EXPECT_EQ(p.modifier, c.modifier) << c.line;
    EXPECT_EQ(p.model, c.model) << c.line;
    EXPECT_FLOAT_EQ(p.frequency, c.frequency) << c.line;
    EXPECT_EQ(p.logicalCores, c.cores) << c.line;
  }
}

// Every line is parsed with 8192 MB of display memory and 4096 MB of dedicated memory, so the
// expected memory shows which figure the adapter took.
TEST_F(SystemInformationTest, CardLines) {
  struct Case {
    const char* line;
    bool ok;
    const char* manufacturer;
    const char* family;
    const char* modifier;
    uint32_t model;
    uint32_t memory;
  };
  // A card may succeed without a model number, as TITAN X does with model 0. Modifiers are stored
  // in upper case, so "Ti" becomes "TI". Unlike a processor line, an unrecognised card leaves even
  // the maker empty: "AMD Radeon RX 580" does not keep "AMD".
  const Case cases[] = {
      {"NVIDIA GeForce GTX 970", true, "NVIDIA", "GeForce GTX", "", 970, 4096},
      {"NVIDIA GeForce GTX 1080 Ti", true, "NVIDIA", "GeForce GTX", "TI", 1080, 4096},
      {"NVIDIA GeForce GTX TITAN X", true, "NVIDIA", "GeForce GTX TITAN", "X", 0, 4096},
      {"AMD Radeon HD 7800 Series", true, "AMD", "Radeon HD", "", 7800, 4096},
      {"AMD Radeon R9 200 Series Pro", true, "AMD", "Radeon R9", "SERIES", 200, 4096},
      // Integrated adapters count their display memory.
      {"Intel(R) HD Graphics 4600", true, "Intel", "HD Graphics", "", 4600, 8192},
      {"AMD Radeon RX 580", false, "", "", "", 0, 0},
      {"Microsoft Basic Display Adapter", false, "", "", "", 0, 0},
  };
  HardwareDatabase db = Database();
  for (const Case& c : cases) {
    AdapterRecord a;
    EXPECT_EQ(SystemInformation::ParseCardLine(c.line, 8192, 4096, db, a), c.ok) << c.line;
    EXPECT_EQ(a.manufacturer, c.manufacturer) << c.line;
    EXPECT_EQ(a.family, c.family) << c.line;
    EXPECT_EQ(a.modifier, c.modifier) << c.line;
    EXPECT_EQ(a.model, c.model) << c.line;
    EXPECT_EQ(a.memory, c.memory) << c.line;
  }
}

TEST_F(SystemInformationTest, ReportGivesAdaptersInOrderAndSendsTheUnknownOnes) {
  SystemInformation info(Settings(), Sources());
  // The processor and the GeForce have exact records; the HD Graphics has none, so it is kept in
  // the result but without an estimate.
  HardwareDatabase db = Database({Record("intel", "core i7", "k", "cpu", 4770, 3.5f, 1000),
                                  Record("nvidia", "geforce gtx", "", "gpu", 970, 0, 900)});
  ASSERT_TRUE(info.ParseReport(kReport, db));
  EXPECT_EQ(info.GetSystemMemory(), 16384u);
  ProcessorRecord p = info.GetProcessor();
  EXPECT_EQ(p.performance, 1000u);
  EXPECT_EQ(p.confidence, 1.0f);
  std::vector<AdapterRecord> adapters = info.GetAdapters();
  // The report names three cards. The unrecognised one is left out without failing the parse, and
  // the other two keep the report's order.
  ASSERT_EQ(adapters.size(), 2u);
  EXPECT_EQ(adapters[0].family, "GeForce GTX");
  EXPECT_EQ(adapters[0].memory, 4058u);
  EXPECT_EQ(adapters[1].family, "HD Graphics");
  EXPECT_EQ(adapters[1].memory, 1792u);
  // Both name functions return the maker, not the family or model. With two adapters held, the
  // graphics name is that of the GeForce, the one with an estimated performance.
  EXPECT_EQ(info.GetCpuName(), "Intel");
  EXPECT_EQ(info.GetGpuName(), "NVIDIA");
  // The exact processor sends nothing; the unknown card and the Intel adapter without a record do.
  const std::vector<std::vector<std::string>> expected = {
      {"rvn_gpu_unknown", "Microsoft Basic Display Adapter", "0", "0"},
      {"rvn_gpu_unknown", "Intel(R) HD Graphics 4600", "0.000000", "0"}};
  // Comparing the whole list also proves that the two devices with exact records sent nothing.
  EXPECT_EQ(recorded_.hardware, expected);
  // A complete parse saves its result by itself; no survey has run here.
  EXPECT_TRUE(std::filesystem::exists(folder_ / SystemInformation::kSysinfoFileName));
}

TEST_F(SystemInformationTest, ReportFailuresKeepWhatCameBefore) {
  SystemInformation info(Settings(), Sources());
  HardwareDatabase db = Database();
  ASSERT_TRUE(info.ParseReport(kReport, db));
  struct Case {
    std::string report;
    const char* code;
  };
  // Each report gets one step further than the one before: section title, processor, memory,
  // display section, display memory, dedicated memory, and last a display section without a card.
  // "Processor: X" is not recognised, yet parsing goes on to the memory line, so an unknown
  // processor is not a failure of the report.
  const Case cases[] = {
      {"nothing here", "2.1.0.11.7.857"},
      // The processor record is reset only after "Processor: " is found.
      {"System Information\nno processor line\n", "2.1.0.11.7.868"},
      {"System Information\n  Processor: X\n", "2.1.0.11.7.893"},
      {"System Information\n  Processor: X\n  Memory: 1MB\n", "2.1.0.11.7.910"},
      {"System Information\n  Processor: X\n  Memory: 1MB\nDisplay Devices\nCard name: NVIDIA GeForce GT 730\n",
       "2.1.0.11.7.935"},
      {"System Information\n  Processor: X\n  Memory: 1MB\nDisplay Devices\nCard name: A\nDisplay Memory: 1\n",
       "2.1.0.11.7.946"},
      {"System Information\n  Processor: X\n  Memory: 1MB\nDisplay Devices\n", "2.1.0.11.7.981"},
  };
  // One object goes through all the reports, so their order matters: the first two must run while
  // the good survey's processor is still in place.
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Cleared for each report, so the count below proves that a failure sends exactly one event
    // and that the unrecognised processor adds none.
    recorded_.events.clear();
    EXPECT_FALSE(info.ParseReport(cases[i].report, db)) << i;
    ASSERT_EQ(recorded_.events.size(), 1u) << i;
    EXPECT_EQ(recorded_.events[0][1], cases[i].code) << i;
    if (i < 2) {
      EXPECT_EQ(info.GetProcessor().family, "Core i7") << i;
    }
  }
  // Failures do not roll back. The later reports have replaced the i7 with an empty record and the
  // 16384 MB with the 1 read from "1MB".
  EXPECT_EQ(info.GetProcessor().manufacturer, "");
  EXPECT_EQ(info.GetSystemMemory(), 1u);
}

TEST_F(SystemInformationTest, Estimates) {
  // The list is built so that the rules compete: for a wanted device there is often a tempting
  // record under another modifier, model or type. The last record has the very model and frequency
  // of the second case below, which would give 999 if the type were ignored.
  HardwareDatabase db = Database({
      Record("intel", "core i7", "k", "cpu", 4770, 3.0f, 100),
      Record("intel", "core i7", "k", "cpu", 4770, 3.5f, 120),
      Record("intel", "core i7", "", "cpu", 4790, 3.6f, 300),
      Record("intel", "core i7", "", "cpu", 4770, 3.4f, 200),
      Record("intel", "core i7", "", "cpu", 4770, 3.4f, 250),  // merged with the one above
      Record("intel", "core i5", "", "cpu", 2500, 3.3f, 80),
      Record("intel", "core i5", "s", "cpu", 2400, 3.1f, 70),
      Record("intel", "core i5", "t", "cpu", 2400, 2.5f, 50),
      Record("nvidia", "geforce gtx", "", "gpu", 970, 0, 900),
      Record("nvidia", "geforce gtx", "", "gpu", 1070, 0, 1300),
      Record("intel", "core i7", "k", "gpu", 4770, 3.4f, 999),  // another type never counts
  });
  // The expected performance is a whole number with the fraction cut off, not rounded; several
  // cases land on a fraction to show this.
  struct Case {
    HardwareDevice device;
    const char* type;
    uint32_t performance;
    float confidence;
  };
  // With the same model and modifier, a line runs through the frequencies: 100 at 3.0 and 120 at
  // 3.5 give 116 at 3.4. One record is scaled instead: 80 x 3.0 / 3.3 = 72.7, so 72. Across
  // models, 225 at 4770 and 300 at 4790 give 262.5 at 4780, so 262. A single model is scaled by
  // model number: 70 x 2500 / 2400 = 72.9, so 72. Records with the wanted modifier go first: that
  // i5 "s" 2500 ignores the plain 2500 record, although its model matches.
  const Case cases[] = {
      {{"intel", "core i7", "k", 4770, 3.5f}, "cpu", 120, 1.0f},
      {{"intel", "core i7", "k", 4770, 3.4f}, "cpu", 116, 0.9f},
      {{"intel", "core i7", "k", 4770, 4.0f}, "cpu", 140, 0.9f},
      {{"intel", "core i7", "k", 4770, 2.0f}, "cpu", 60, 0.9f},
      // One record of the model: scaled by frequency.
      {{"intel", "core i5", "", 2500, 3.0f}, "cpu", 72, 0.8f},
      // Two models (4770 merged to 225): a line through them.
      {{"intel", "core i7", "", 4780, 3.5f}, "cpu", 262, 0.7f},
      // Two records of one model merge into one point: the single-record rule.
      {{"intel", "core i7", "k", 4790, 3.5f}, "cpu", 110, 0.4f},
      {{"intel", "core i5", "s", 2500, 3.3f}, "cpu", 72, 0.4f},
      // Same model under other modifiers only: their average.
      {{"intel", "core i5", "k", 2400, 3.3f}, "cpu", 60, 0.5f},
      {{"intel", "core i5", "x", 2600, 3.3f}, "cpu", 100, 0.2f},
      {{"nvidia", "geforce gtx", "ti", 1080, 0}, "gpu", 1340, 0.2f},
      {{"nvidia", "geforce gtx", "", 1170, 0}, "gpu", 1700, 0.7f},
      {{"nvidia", "geforce gtx", "", 100, 0}, "gpu", 0, 0.7f},  // a negative extrapolation stops at 0
      {{"amd", "fx", "", 8350, 4.0f}, "cpu", 0, 0.0f},
  };
  for (const Case& c : cases) {
    // Starts at 0 for each device, so a result cannot be carried over from the previous case.
    uint32_t performance = 0;
    float confidence = db.Estimate(c.device, c.type, performance);
    EXPECT_EQ(performance, c.performance) << c.device.family << " " << c.device.modifier << c.device.model << " @ "
                                          << c.device.frequency;
    EXPECT_FLOAT_EQ(confidence, c.confidence) << c.device.family << " " << c.device.model;
  }
  // The single A record rule, and equal frequencies that leave no slope.
  HardwareDatabase one = Database({Record("amd", "fx", "", "cpu", 8000, 4.0f, 400),
                                   Record("amd", "athlon", "", "cpu", 860, 3.0f, 50),
                                   Record("amd", "athlon", "", "cpu", 860, 3.0f, 60)});
  uint32_t performance = 0;
  // The only record has another modifier and another model, which gives the lowest confidence
  // above zero. The value is scaled by model: 400 x 8350 / 8000 = 417.5, cut to 417.
  EXPECT_FLOAT_EQ(one.Estimate({"amd", "fx", "e", 8350, 4.0f}, "cpu", performance), 0.1f);
  EXPECT_EQ(performance, 417u);
  // Both records sit at 3.0 GHz, so a line through them would divide by zero. The answer is the
  // first record's 50, neither the average of 55 nor a value scaled to 3.5 GHz.
  EXPECT_FLOAT_EQ(one.Estimate({"amd", "athlon", "", 860, 3.5f}, "cpu", performance), 0.9f);
  EXPECT_EQ(performance, 50u);
}

TEST_F(SystemInformationTest, PowerRule) {
  struct Case {
    uint32_t required, performance;
    float deviceConfidence;
    bool acceptable;
    float confidence;
  };
  // A device passes from 90 percent of the requirement upwards. Passing below the full requirement
  // costs twice the relative shortfall: 950 of 1000 is 5 percent short, so 1.0 drops to 0.9. The
  // result stops at zero, as with 900 and a device confidence of 0.1. A refusal is not reduced:
  // 899 fails with confidence 1.0. A requirement of 0 is met even by an unknown device.
  const Case cases[] = {
      {1000, 950, 1.0f, true, 0.9f}, {1000, 900, 1.0f, true, 0.8f}, {1000, 899, 1.0f, false, 1.0f},
      {1000, 1000, 0.7f, true, 0.7f}, {1000, 900, 0.1f, true, 0.0f}, {0, 0, 0.0f, true, 0.0f},
  };
  for (const Case& c : cases) {
    // No valid confidence is negative, so a path that forgets to set the output shows up as -1.
    float confidence = -1;
    EXPECT_EQ(SystemInformation::CheckPower(c.required, c.performance, c.deviceConfidence, confidence), c.acceptable)
        << c.required << " " << c.performance;
    EXPECT_NEAR(confidence, c.confidence, 1e-6) << c.required << " " << c.performance;
  }
}

TEST_F(SystemInformationTest, RequirementChecks) {
  SystemInformationSources sources = Sources();
  // The volumes hold 5 GiB and one byte less than 20 GiB. A need of 19 is met and one of 20 is
  // not, although together they have almost 25: one volume has to be large enough alone.
  sources.volumeBytesAvailable = [] { return std::vector<uint64_t>{5ull << 30, (20ull << 30) - 1}; };
  sources.osBits = [] { return 64u; };
  SystemInformation info(Settings(), std::move(sources));
  HardwareDatabase db = Database({Record("intel", "core i7", "k", "cpu", 4770, 3.5f, 1000),
                                  Record("nvidia", "geforce gtx", "", "gpu", 970, 0, 900)});
  ASSERT_TRUE(info.ParseReport(kReport, db));
  struct Case {
    std::map<std::string, int> requirements;
    // Compared as a sequence, so the order of the replies and the absence of extra entries are
    // checked as well.
    std::vector<std::pair<std::string, double>> expected;  // confidences as doubles, flags as 0 or 1
  };
  // The maker's key changes the requirement, not the reply's name: cpuPowerIntel is answered as
  // cpuPower. For graphics memory the general 4500 would pass, since 0.9 x 4500 = 4050 is below
  // 4058, but the maker's 4600 needs 4140 and fails. A power requirement of 1050 against 1000 is
  // short by 50 / 1050, and twice that taken from 1.0 leaves 0.904762.
  const Case cases[] = {
      {{{"disk", 19}}, {{"disk_acceptable", 1}}},
      {{{"disk", 20}, {"osBit", 64}, {"cpuNumCores", 9}, {"cpuMemory", 16384}},
       {{"disk_acceptable", 0}, {"osBit_acceptable", 1}, {"cpuNumCores_acceptable", 0}, {"cpuMemory_acceptable", 1}}},
      // The maker's own requirement wins over the general one.
      {{{"cpuPower", 5000}, {"cpuPowerIntel", 1000}, {"cpuPowerAMD", 10}},
       {{"cpuPower_acceptable", 1}, {"cpuPower_confidence", 1.0}}},
      {{{"cpuPower", 1050}}, {{"cpuPower_acceptable", 1}, {"cpuPower_confidence", 0.904762}}},
      {{{"cpuPower", 1200}}, {{"cpuPower_acceptable", 0}, {"cpuPower_confidence", 1.0}}},
      {{{"gpuMemory", 4500}, {"gpuMemoryNVIDIA", 4600}, {"gpuPower", 900}},
       {{"gpuMemory_acceptable", 0}, {"gpuPower_acceptable", 1}, {"gpuPower_confidence", 1.0}}},
      // 0.9 x 4508 = 4057.2 is met by 4058 MB, 0.9 x 4510 is not.
      {{{"gpuMemory", 4508}}, {{"gpuMemory_acceptable", 1}}},
      {{{"gpuMemory", 4510}}, {{"gpuMemory_acceptable", 0}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    // Stands in for the page's dictionary: an absent key returns false and leaves the value
    // untouched, and such a check produces no reply.
    auto get = [&](const std::string& key, int& value) {
      auto found = c.requirements.find(key);
      if (found == c.requirements.end()) return false;
      value = found->second;
      return true;
    };
    std::vector<std::pair<std::string, double>> got;
    for (const RequirementResult& r : info.CheckRequirements(get)) {
      // Rounding to six decimals lets a confidence computed in float equal the literals in the
      // table, since the pairs are compared exactly.
      got.emplace_back(r.key, r.isConfidence ? std::round(r.confidence * 1e6) / 1e6 : (r.acceptable ? 1 : 0));
    }
    // An empty map has no first key to name the case by, hence the fixed word.
    EXPECT_EQ(got, c.expected) << (c.requirements.empty() ? "none" : c.requirements.begin()->first);
  }
}

TEST_F(SystemInformationTest, SysinfoKeepsTheLastCompleteSurvey) {
  {
    // This object lives in its own block, so the one made after it can know the survey only from
    // the file.
    SystemInformation info(Settings(), Sources());
    HardwareDatabase db = Database({Record("intel", "core i7", "k", "cpu", 4770, 3.0f, 100),
                                    Record("intel", "core i7", "k", "cpu", 4770, 3.5f, 120)});
    ASSERT_TRUE(info.ParseReport(kReport, db));
    // A failed parse afterwards changes the object, not the file.
    EXPECT_FALSE(info.ParseReport("System Information\n  Processor: X\n  Memory: 2MB\nDisplay Devices\n", db));
  }
  // No report is parsed here; the constructor alone fills the object, from the file of the
  // successful parse. The failed one would have left 2 MB and no processor name.
  SystemInformation again(Settings(), Sources());
  ProcessorRecord p = again.GetProcessor();
  EXPECT_EQ(p.manufacturer, "Intel");
  EXPECT_EQ(p.family, "Core i7");
  EXPECT_EQ(p.modifier, "K");
  EXPECT_EQ(p.model, 4770u);
  EXPECT_FLOAT_EQ(p.frequency, 3.5f);
  EXPECT_EQ(p.logicalCores, 8u);
  EXPECT_EQ(p.performance, 120u);
  EXPECT_FLOAT_EQ(p.confidence, 1.0f);
  EXPECT_EQ(again.GetSystemMemory(), 16384u);
  ASSERT_EQ(again.GetAdapters().size(), 2u);
  EXPECT_EQ(again.GetAdapters()[1].memory, 1792u);
}

TEST_F(SystemInformationTest, DamagedSysinfoReadsUpToItsFirstFault) {
  // Taken from the same settings that the object uses, so the hand-written texts below decrypt
  // properly and only their content is at fault.
  AesKey key{}, counter{};
  ASSERT_TRUE(ParseAesKey(Settings().sysinfoKeyHex, key));
  ASSERT_TRUE(ParseAesKey(Settings().sysinfoCounterStartHex, counter));
  // A fully valid processor entry. The frequency is written as 4.0 because a bare 4 would be
  // refused, and the cases that go on to the adapters need this entry to pass.
  const std::string cpu =
      R"({"manufacturer":"AMD","family":"FX","model":8350,"modifier":"","frequency":4.0,"logicalcores":8,)"
      R"("performance":5,"confidence":0.5})";
  struct Case {
    std::string text;
    uint32_t memory;
    const char* cpuFamily;
    size_t adapters;
    uint32_t lastModel;
  };
  // Values are read in the order memory, processor, adapters, and reading stops at the first bad
  // one. A negative memory therefore also hides the valid processor after it. An entry that fails
  // midway keeps the fields already read: the second adapter has its family but model 0, because
  // "x" is not a number.
  const Case cases[] = {
      {"not json", 0, "", 0, 0},
      {R"({"systemmem":-1,"cpu-info":[)" + cpu + "]}", 0, "", 0, 0},
      {R"({"systemmem":512,"cpu-info":{}})", 512, "", 0, 0},
      // A frequency written as a bare integer is of the wrong kind.
      {R"({"systemmem":512,"cpu-info":[{"manufacturer":"AMD","family":"FX","model":8350,"modifier":"","frequency":4}]})",
       512, "FX", 0, 0},
      // The failing adapter stays, partly read.
      {R"({"systemmem":512,"cpu-info":[)" + cpu +
           R"(],"gpu-info":[{"manufacturer":"AMD","family":"Radeon HD","model":7800,"modifier":"","memory":2048,)"
           R"("performance":3,"confidence":1.0},{"manufacturer":"NVIDIA","family":"GeForce","model":"x"}]})",
       512, "FX", 2, 0},
  };
  for (const Case& c : cases) {
    // Each case overwrites the file of the one before, and a new object then reads it in its
    // constructor.
    ASSERT_TRUE(WriteEncryptedFile(folder_ / SystemInformation::kSysinfoFileName, key, counter, c.text.data(),
                                   c.text.size()));
    SystemInformation info(Settings(), Sources());
    EXPECT_EQ(info.GetSystemMemory(), c.memory) << c.text;
    EXPECT_EQ(info.GetProcessor().family, c.cpuFamily) << c.text;
    ASSERT_EQ(info.GetAdapters().size(), c.adapters) << c.text;
    if (c.adapters == 2) {
      EXPECT_EQ(info.GetAdapters()[1].family, "GeForce");
      EXPECT_EQ(info.GetAdapters()[1].model, c.lastModel);
    }
  }
  // Larger than its bound: never read.
  SystemInformationSettings small = Settings();
  // The last case's file is still in place and would give 512 MB under the normal bound, so the 0
  // below comes from the size check alone.
  small.maxFileBytes = 16;
  SystemInformation bounded(small, Sources());
  EXPECT_EQ(bounded.GetSystemMemory(), 0u);
}

TEST_F(SystemInformationTest, EncryptedFileRoundTripAndCounterForm) {
  AesKey key{}, counter{}, other{};
  ASSERT_TRUE(ParseAesKey("009e604a6e419cd6a010ed980eea3d8a", key));
  ASSERT_TRUE(ParseAesKey("ffffffffffffffffffffffffffffffff", counter));  // wraps to 0 at the first block
  ASSERT_FALSE(ParseAesKey("zz7047dc9b9ecc4012437b1e6f4067d8", other));
  // AES-128 of the all-zero block under this key (FIPS-197 key, zero plaintext).
  unsigned char block[16] = {};
  // Encrypting zeros leaves the bare key stream in the block, which can be compared with a known
  // AES result. It also fixes that the counter is raised before its first use: starting from all
  // ones, the first block encrypts zero.
  ASSERT_TRUE(EncryptCtr(key, counter, block, sizeof(block)));
  const unsigned char expected[16] = {0xc6, 0xa1, 0x3b, 0x37, 0x87, 0x8f, 0x5b, 0x82,
                                      0x6f, 0x4f, 0x81, 0x62, 0xa1, 0xc8, 0xd8, 0x79};
  EXPECT_EQ(std::memcmp(block, expected, 16), 0);

  // 100 bytes are six full blocks and four bytes more, so the round trip also covers a last block
  // that is only partly used.
  const std::string text(100, 'x');
  const std::string path = folder_ / "data.dat";
  ASSERT_TRUE(WriteEncryptedFile(path, key, counter, text.data(), text.size()));
  std::vector<unsigned char> back = ReadEncryptedFile(path, key, counter);
  // Reading adds one zero byte after the content, so the text can be used as a terminated string.
  // Callers must leave it out of the length.
  ASSERT_EQ(back.size(), text.size() + 1);
  EXPECT_EQ(std::string(back.begin(), back.end() - 1), text);
  EXPECT_EQ(back.back(), 0);
  EXPECT_NE(folder_.Read("data.dat"), text);
  // A missing file gives an empty result, which stays distinct from any file read successfully
  // because of that added byte. Writing nothing is refused.
  EXPECT_TRUE(ReadEncryptedFile(folder_ / "missing.dat", key, counter).empty());
  EXPECT_FALSE(WriteEncryptedFile(path, key, counter, text.data(), 0));
}

TEST_F(SystemInformationTest, DatabaseLoadsThePackAndTakesThePagesList) {
  HardwareDatabaseSettings settings;
  settings.packPath = folder_ / "hardware.dch";
  {
    HardwareDatabase db(settings, recorded_.Sink());
    // The first entry carries an unknown member, which is ignored. The second has a number as
    // maker, a negative model, an integer frequency and a fractional-form performance, all of the
    // wrong kind. The third is not an object, but still takes a place in the list as a record of
    // defaults.
    db.Load(R"([{"manufacturer":"Intel","family":"Core i7","modifier":"K","type":"cpu","model":4770,)"
            R"("frequency":3.5,"performance":120,"extra":1},)"
            R"({"manufacturer":7,"family":"FX","model":-3,"frequency":4,"performance":1e2},"not an object"])");
    // No pack yet: opening and finding fail, the list is taken and saved all the same.
    EXPECT_TRUE(recorded_.HasEvent("Unable to open file hardware.dch"));
    EXPECT_TRUE(recorded_.HasEvent("Unable to find hardware.dch", "2.19.0.11.7.236"));
    ASSERT_EQ(db.Records().size(), 3u);
  }
  recorded_.events.clear();
  HardwareDatabase db(settings, recorded_.Sink());
  // An empty list means that the pack alone is used. No event may appear, which proves that the
  // first database saved a pack that opens and reads well.
  db.Load("");
  EXPECT_TRUE(recorded_.events.empty());
  ASSERT_EQ(db.Records().size(), 3u);
  const HardwareRecord& first = db.Records()[0];
  // Names are stored in lower case whatever the page sent, so lookups do not depend on its
  // spelling.
  EXPECT_EQ(first.manufacturer, "intel");
  EXPECT_EQ(first.family, "core i7");
  EXPECT_EQ(first.modifier, "k");
  EXPECT_EQ(first.model, 4770u);
  EXPECT_FLOAT_EQ(first.frequency, 3.5f);
  // Members of the wrong kind keep their defaults.
  const HardwareRecord& second = db.Records()[1];
  EXPECT_EQ(second.manufacturer, "");
  EXPECT_EQ(second.model, 0u);
  EXPECT_FLOAT_EQ(second.frequency, 0);
  EXPECT_EQ(second.performance, 0u);
  EXPECT_EQ(db.Records()[2].family, "");

  // A syntax error keeps the records; an object empties them; both are saved.
  db.Load("[{");
  // Text that cannot be parsed must not cost the player the records already held.
  EXPECT_EQ(db.Records().size(), 3u);
  EXPECT_TRUE(recorded_.HasEvent("Unable to parse "));
  db.Load(R"({"records":[]})");
  EXPECT_TRUE(db.Records().empty());
  EXPECT_TRUE(recorded_.HasEvent("Unable to parse", "2.1.0.11.7.1526"));
  // A second database on the same pack shows that the emptied list was saved and not just cleared
  // in memory.
  HardwareDatabase reread(settings, recorded_.Sink());
  reread.Load("");
  EXPECT_TRUE(reread.Records().empty());

  // An entry announcing more than the bound is refused before any allocation.
  reread.Load(R"([{"family":"a"},{"family":"b"},{"family":"c"},{"family":"d"}])");
  // Clears the events of the loads above, so the failure found below can only come from the
  // bounded database.
  recorded_.events.clear();
  HardwareDatabaseSettings small = settings;
  small.maxTextBytes = 16;
  HardwareDatabase bounded(small, recorded_.Sink());
  bounded.Load("");
  EXPECT_TRUE(bounded.Records().empty());
  EXPECT_TRUE(recorded_.HasEvent("Unable to load file hardware.dch"));

  // A pack file above its bound is not opened, and the page's list replaces it.
  recorded_.events.clear();
  // Starts again from the normal settings, which lifts the text bound, so only the pack's own size
  // can stop this load.
  small = settings;
  small.maxPackBytes = 16;
  HardwareDatabase oversized(small, recorded_.Sink());
  oversized.Load("");
  EXPECT_TRUE(oversized.Records().empty());
  EXPECT_TRUE(recorded_.HasCode("2.14.0.11.7.191"));
  oversized.Load("[]");
  EXPECT_LE(std::filesystem::file_size(settings.packPath), 16u * 1024);
  // Opened with the normal bounds: the rewritten pack is small, but may still exceed the 16 bytes
  // set for the test.
  HardwareDatabase replaced(settings, recorded_.Sink());
  recorded_.events.clear();
  replaced.Load("");
  EXPECT_TRUE(recorded_.events.empty());
}

TEST_F(SystemInformationTest, SurveyRunsTheToolAndKeepsItsResult) {
  SystemInformationSources sources = Sources();
  sources.commands.Set(compat::SystemTool::DisplayDiagnostics, ReportTool(kReport));
  auto info = std::make_shared<SystemInformation>(Settings(), std::move(sources));
  // Called directly and not on a thread, so the survey is over when it returns and the results can
  // be read without waiting.
  SystemInformation::RunSurvey(info, "", false);
  EXPECT_EQ(finished_, std::vector<bool>{true});
  EXPECT_FALSE(info->IsSurveyRunning());
  // The tool's report is removed once it has been read; only the encrypted result stays in the
  // folder.
  EXPECT_FALSE(folder_.Exists("report.txt"));
  EXPECT_TRUE(folder_.Exists("sysinfo.dat"));
  EXPECT_EQ(info->GetAdapters().size(), 2u);
}

TEST_F(SystemInformationTest, SurveyFailures) {
  struct Case {
    const char* name;
    // Builds the tool for one case. The counter belongs to the loop below, so a tool can behave
    // differently on its second run.
    std::function<compat::ToolCommand(int& runs)> tool;
    bool success;
    const char* event;
  };
  const std::string report = kReport;
  // A tool that fails or cannot be started ends the survey. One that succeeds without leaving a
  // report is run again: the third case writes only on the second run and still succeeds, with an
  // event for the first miss. In the last case the shell takes "x" as its own name, so the report
  // path added after it becomes $1.
  const Case cases[] = {
      {"tool fails", [](int&) { return compat::FixedCommand({"/bin/sh", "-c", "exit 2"}); }, false,
       "2.19.2.11.7.753"},
      {"tool missing", [](int&) { return compat::FixedCommand({"no-such-display-tool"}); }, false, "2.19.0.11.7.753"},
      {"no report at the first run",
       [&report](int& runs) {
         compat::ToolCommand tool;
         tool.builtin = [&runs, report](const std::vector<std::string>& args, int) {
           if (++runs == 2) std::ofstream(args.at(0)) << report;
           return 0;
         };
         return tool;
       },
       true, "2.19.0.11.7.814"},
      {"no report at all", [](int&) { return compat::FixedCommand({"/bin/true"}); }, false, "2.19.2.11.7.831"},
      {"report without adapters", [](int&) { return compat::FixedCommand({"/bin/sh", "-c", "echo hi > \"$1\"", "x"}); },
       false, "2.1.0.11.7.857"},
  };
  for (const Case& c : cases) {
    recorded_.events.clear();
    finished_.clear();
    // Declared before the survey object, because the tool stored in that object keeps a reference
    // to it.
    int runs = 0;
    SystemInformationSources sources = Sources();
    sources.commands.Set(compat::SystemTool::DisplayDiagnostics, c.tool(runs));
    SystemInformation info(Settings(), std::move(sources));
    EXPECT_EQ(info.Survey(""), c.success) << c.name;
    // The callback must come exactly once on failure as well, since the page waits for it either
    // way.
    EXPECT_EQ(finished_, std::vector<bool>{c.success}) << c.name;
    EXPECT_TRUE(recorded_.HasCode(c.event)) << c.name;
    EXPECT_FALSE(folder_.Exists("report.txt")) << c.name;
  }
}

TEST_F(SystemInformationTest, PageChecksWhileASurveyRuns) {
  SystemInformationSources sources = Sources();
  compat::ToolCommand slow = ReportTool(kReport);
  // Copied before the member is replaced; calling slow.builtin from inside the new function would
  // make it call itself.
  auto write = slow.builtin;
  slow.builtin = [write](const std::vector<std::string>& args, int out) {
    // Keeps the survey running long enough for the loop below to make its checks while the tool is
    // at work.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return write(args, out);
  };
  sources.commands.Set(compat::SystemTool::DisplayDiagnostics, slow);
  sources.volumeBytesAvailable = [] { return std::vector<uint64_t>{1ull << 40}; };
  auto info = std::make_shared<SystemInformation>(Settings(), std::move(sources));
  std::atomic<bool> done{false};
  // The thread uses this function's locals by reference, so it has to be joined before they go out
  // of scope.
  std::thread survey([&] {
    SystemInformation::RunSurvey(info, "", false);
    done = true;
  });
  size_t checks = 0;
  while (!done.load()) {
    auto results = info->CheckRequirements([](const std::string& key, int& value) {
      value = 1;
      return key == "disk" || key == "gpuPower" || key == "cpuNumCores";
    });
    // Three requirements give four replies: one each for disk and cores, two for power. The count
    // must hold even before the survey has found an adapter.
    EXPECT_EQ(results.size(), 4u);
    info->GetGpuName();
    ++checks;
  }
  // The survey thread adds to the fixture's plain vectors without a lock, so they must not be read
  // before this join.
  survey.join();
  EXPECT_GT(checks, 0u);
  EXPECT_EQ(info->GetAdapters().size(), 2u);
}

TEST_F(SystemInformationTest, LinuxReportFromProcAndSysFixtures) {
  // The current clock of 800 MHz is a decoy: the report has to use the maximum from the cpufreq
  // folder, 3900000 kHz, which is the 3.9 expected below.
  folder_.Write("proc/cpuinfo",
                "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-4770K CPU @ 3.50GHz\n"
                "cpu MHz\t\t: 800.000\n\nprocessor\t: 1\nmodel name\t: Intel(R) Core(TM) i7-4770K CPU @ 3.50GHz\n\n");
  folder_.Write("cpufreq/cpuinfo_max_freq", "3900000\n");
  // 16314000 kB divided by 1024 is 15931.6, so the report gives 15931 MB.
  folder_.Write("proc/meminfo", "MemTotal:       16314000 kB\nMemFree:  1 kB\n");
  folder_.Write("pci/0000:01:00.0/class", "0x030000\n");
  folder_.Write("pci/0000:01:00.0/vendor", "0x10de\n");
  folder_.Write("pci/0000:01:00.0/device", "0x13c2\n");
  folder_.Write("pci/0000:00:02.0/class", "0x030000\n");
  folder_.Write("pci/0000:00:02.0/vendor", "0x8086\n");
  folder_.Write("pci/0000:00:02.0/device", "0x0412\n");
  // A device of another class, given no vendor or device file; it must be passed over and not
  // listed as a card.
  folder_.Write("pci/0000:00:1f.3/class", "0x040300\n");
  folder_.Write("pci/0000:03:00.0/class", "0x030000\n");
  folder_.Write("pci/0000:03:00.0/vendor", "0x1002\n");
  folder_.Write("pci/0000:03:00.0/device", "0x67df\n");
  folder_.Write("pci/0000:03:00.0/mem_info_vram_total", "8589934592\n");
  // The folder exists but holds no card, so the report falls back to the display devices on the
  // PCI bus.
  std::filesystem::create_directories(folder_.Path() / "drm");
  // The name in square brackets is the one the card parser can recognise. The third card's slot is
  // left out on purpose, to get the name made from its vendor and device number.
  const std::map<std::string, std::string> names = {{"0000:01:00.0", "GM204 [GeForce GTX 970]"},
                                                    {"0000:00:02.0", "Xeon E3-1200 v3/4th Gen Core Processor Integrated"
                                                                     " Graphics Controller [HD Graphics 4600]"}};
  compat::DisplayReportPaths paths{folder_ / "proc/cpuinfo", folder_ / "cpufreq", folder_ / "proc/meminfo",
                                   folder_ / "drm", folder_ / "pci"};
  compat::DisplayReport linuxReport(paths, [&](const std::string& slot) {
    auto found = names.find(slot);
    return found == names.end() ? std::string() : found->second;
  });
  SystemInformationSources sources = Sources();
  compat::ToolCommand tool;
  // Holds linuxReport by reference, so that object is declared before the survey object that keeps
  // this tool.
  tool.builtin = [&](const std::vector<std::string>& args, int out) { return linuxReport.Write(args, out); };
  sources.commands.Set(compat::SystemTool::DisplayDiagnostics, tool);
  SystemInformation info(Settings(), std::move(sources));
  ASSERT_TRUE(info.Survey(""));
  ProcessorRecord p = info.GetProcessor();
  EXPECT_EQ(p.family, "Core i7");
  EXPECT_EQ(p.model, 4770u);
  EXPECT_FLOAT_EQ(p.frequency, 3.9f);
  EXPECT_EQ(info.GetSystemMemory(), 15931u);
  std::vector<AdapterRecord> adapters = info.GetAdapters();
  ASSERT_EQ(adapters.size(), 2u);  // the AMD card's name is not in the tables
  // Adapters follow the slot order, so 00:02.0 comes before 01:00.0 although its files were
  // written later.
  EXPECT_EQ(adapters[0].family, "HD Graphics");
  EXPECT_EQ(adapters[0].model, 4600u);
  // The integrated adapter is credited with half the system memory, 15931 / 2 = 7965. The NVIDIA
  // slot has no video memory file and reports 0.
  EXPECT_EQ(adapters[0].memory, 15931u / 2);
  EXPECT_EQ(adapters[1].family, "GeForce GTX");
  EXPECT_EQ(adapters[1].model, 970u);
  EXPECT_EQ(adapters[1].memory, 0u);
  ASSERT_FALSE(recorded_.hardware.empty());
  // The card without a known name is in the last slot, so its event is the last one sent.
  EXPECT_EQ(recorded_.hardware.back()[1], "AMD Device 67df");
  // With a graphics card under drm, only the cards the kernel drives count.
  std::filesystem::create_directories(folder_.Path() / "drm/card0");
  // Links the card to its PCI slot the way the kernel does, which is how the report finds the
  // vendor and device numbers.
  std::filesystem::create_directory_symlink(folder_.Path() / "pci/0000:01:00.0", folder_.Path() / "drm/card0/device");
  std::string text = linuxReport.Build();
  EXPECT_NE(text.find("Card name: NVIDIA GeForce GTX 970"), std::string::npos) << text;
  // The Intel adapter is still on the PCI bus, but once a card exists under drm the bus is no
  // longer searched.
  EXPECT_EQ(text.find("Card name: Intel"), std::string::npos) << text;
}

}  // namespace
