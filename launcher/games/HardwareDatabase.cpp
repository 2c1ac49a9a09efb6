/*
 * Estimates the performance of a processor or graphics adapter from a table of known records that
 * is kept as JSON in an encrypted pack. Load reads the pack's entry and hands it to Parse, which
 * fills records_; a non-empty list from the page goes through Parse as well, and the resulting
 * records are written back with ToJson. Estimate only reads records_: it groups the records by how
 * closely they match the device and uses the closest group, with a lower confidence the looser the
 * match. Parse lower-cases the records' texts, so the device's texts must arrive in lower case
 * too. Nothing here locks records_, so Load and Parse must not run while another thread estimates.
 */
#include "HardwareDatabase.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <cmath>

#include "DataCache.h"
#include "ExtendedErrorCode.h"
#include "Logger.h"
#include "Platform.h"
#include "RVNFile.h"

namespace {

// The pack's own error texts, for the telemetry event of a failed operation.
struct PackErrors {
  // Each pack operation gets a PackErrors of its own as context, so the texts of one failure do
  // not turn up in the report of another.
  std::string code;
  std::string message;
  static void Store(const char* code, const char* message, void* context) {
    if (context == nullptr) return;
    auto* errors = static_cast<PackErrors*>(context);
    errors->code = code != nullptr ? code : "";
    errors->message = message != nullptr ? message : "";
  }
};

// The estimate's single-precision result as a performance: truncated toward
// zero; negative extrapolations and NaN give 0, overflow the largest value.
uint32_t ToPerformance(float value) {
  // Written as a negation so that NaN, for which every comparison is false, is caught here too;
  // "value <= 0" would let it through to the cast.
  if (!(value > 0.0f)) return 0;
  // 4294967040 is 2^32 - 256, the largest float below 2^32. Converting a float of 2^32 or more to
  // uint32_t is undefined, so the bound is tested before the cast.
  if (value >= 4294967040.0f) return UINT32_MAX;
  return static_cast<uint32_t>(value);
}

struct Point {
  float x;
  uint32_t performance;
};

// Performance at x on the line through the two neighbours of x among the
// sorted points (the first two below the lowest, the last two above the highest).
float Interpolate(const std::vector<Point>& points, float x) {
  // Needs at least two points in ascending x: with a single one, q = 1 would index past the end.
  // Both callers check the count first.
  size_t n = points.size();
  size_t q;
  if (x < points.front().x) {
    q = 1;
  } else if (x > points.back().x) {
    q = n - 1;
  } else {
    // The first point not below x becomes the upper neighbour: x = 15 among 10, 20 and 30 gives q
    // = 1. When x equals the lowest point q stays 0 and is raised, so that points[q - 1] exists.
    q = 0;
    while (q < n && points[q].x < x) ++q;
    if (q == 0) q = 1;
  }
  const Point& p0 = points[q - 1];
  const Point& p1 = points[q];
  float dx = p1.x - p0.x;
  // Equal frequencies leave no slope: the lower neighbour stands.
  if (dx == 0.0f) return static_cast<float>(p0.performance);
  // With (10, 100) and (20, 200), x = 25 gives 100 + 100 / 10 * 15 = 250. The performances are
  // converted before the subtraction, because an unsigned difference would wrap when the upper
  // neighbour is the slower one.
  return static_cast<float>(p0.performance) +
         (static_cast<float>(p1.performance) - static_cast<float>(p0.performance)) / dx * (x - p0.x);
}

// Performance scaled by x against one record; a record at 0 gives its own value.
float Ratio(uint32_t performance, float recordX, float x) {
  if (recordX == 0.0f) return static_cast<float>(performance);
  // A record of 900 at 3.0 gives 900 / 3.0 * 3.5 = 1050 for x = 3.5.
  return static_cast<float>(performance) / recordX * x;
}

// Records by model, equal models merged into their integer average.
std::vector<Point> MergeByModel(std::vector<const HardwareRecord*> list) {
  // Sorting puts equal models side by side, which the grouping below relies on, and gives
  // Interpolate its ascending x. The list is a copy, so the caller's order is kept.
  std::stable_sort(list.begin(), list.end(),
                   [](const HardwareRecord* a, const HardwareRecord* b) { return a->model < b->model; });
  std::vector<Point> points;
  for (size_t i = 0; i < list.size();) {
    size_t j = i;
    // The sum has 64 bits, so adding many 32-bit performances does not wrap.
    uint64_t sum = 0;
    while (j < list.size() && list[j]->model == list[i]->model) sum += list[j++]->performance;
    // The inner loop takes at least list[i] itself, so j - i is never 0. Performances 100 and 105
    // of one model average to 102.
    points.push_back({static_cast<float>(list[i]->model), static_cast<uint32_t>(sum / (j - i))});
    i = j;
  }
  return points;
}

// The model rule of B or A: with two models or more a line through the two
// neighbours, else (one model, however many records) the single-record rule.
float ByModel(const std::vector<const HardwareRecord*>& list, uint32_t model, float manyConfidence,
              float oneConfidence, uint32_t& performance) {
  // The list must not be empty, since the single-record rule reads points[0]; Estimate calls this
  // only with a filled list.
  std::vector<Point> points = MergeByModel(list);
  float x = static_cast<float>(model);
  if (points.size() >= 2) {
    // Models 600 at 5000 and 700 at 7000 put model 650 at 6000.
    performance = ToPerformance(Interpolate(points, x));
    return manyConfidence;
  }
  performance = ToPerformance(Ratio(points[0].performance, points[0].x, x));
  return oneConfidence;
}

// True for a whole number from 0 to 4294967295. Negative or larger numbers, and 5.0 with its
// fraction, fail and leave the field at its default.
bool IsU32(const rapidjson::Value& v) { return v.IsUint(); }

}  // namespace

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    // Bytes outside A to Z, those of multi-byte UTF-8 characters included, pass unchanged, and the
    // result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

HardwareDatabase::HardwareDatabase(HardwareDatabaseSettings settings, TelemetrySink telemetry)
    : settings_(std::move(settings)), telemetry_(std::move(telemetry)) {}

void HardwareDatabase::Parse(const char* text, size_t length, const char* sourceName) {
  std::string source = sourceName != nullptr ? sourceName : "";
  rapidjson::Document document;
  // The length bounds the read, so the text needs no terminating NUL.
  document.Parse(text, length);
  if (document.HasParseError()) {
    ReportLauncherFailure(telemetry_, "Unable to parse " + source, 1, static_cast<int>(document.GetParseError()), 11,
                          7, 1539);
    return;
  }
  // Cleared only once the text has proved to be JSON: a syntax error keeps the earlier records,
  // while valid JSON that is not an array leaves the table empty.
  records_.clear();
  if (!document.IsArray()) {
    ReportLauncherFailure(telemetry_, source.empty() ? "Unable to parse" : "Unable to parse: " + source, 1, 0, 11, 7,
                          1526);
    return;
  }
  records_.reserve(document.Size());
  for (const rapidjson::Value& element : document.GetArray()) {
    HardwareRecord record;
    // An element that is not an object is still stored, as a record of defaults, so records_ ends
    // up with one entry for each element of the array.
    if (element.IsObject()) {
      // A member counts only with the right kind; others keep their defaults.
      auto text = [&](const char* name, std::string& out) {
        auto m = element.FindMember(name);
        if (m != element.MemberEnd() && m->value.IsString()) {
          out = LowerAscii(std::string(m->value.GetString(), m->value.GetStringLength()));
        }
      };
      auto integer = [&](const char* name, uint32_t& out) {
        auto m = element.FindMember(name);
        if (m != element.MemberEnd() && IsU32(m->value)) out = m->value.GetUint();
      };
      text("manufacturer", record.manufacturer);
      text("family", record.family);
      text("modifier", record.modifier);
      text("type", record.type);
      integer("model", record.model);
      integer("performance", record.performance);
      auto f = element.FindMember("frequency");
      // Only a number written with a fraction or an exponent.
      if (f != element.MemberEnd() && f->value.IsDouble()) record.frequency = static_cast<float>(f->value.GetDouble());
    }
    records_.push_back(std::move(record));
  }
}

// The member names must stay the same as those Parse looks up, because Load reads back on a later
// run what is written here.
std::string HardwareDatabase::ToJson() const {
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  writer.StartArray();
  for (const HardwareRecord& r : records_) {
    writer.StartObject();
    writer.Key("manufacturer");
    writer.String(r.manufacturer.c_str(), static_cast<rapidjson::SizeType>(r.manufacturer.size()));
    writer.Key("family");
    writer.String(r.family.c_str(), static_cast<rapidjson::SizeType>(r.family.size()));
    writer.Key("modifier");
    writer.String(r.modifier.c_str(), static_cast<rapidjson::SizeType>(r.modifier.size()));
    writer.Key("type");
    writer.String(r.type.c_str(), static_cast<rapidjson::SizeType>(r.type.size()));
    writer.Key("model");
    writer.Uint(r.model);
    writer.Key("frequency");
    // A double is written with its fraction, 3 as 3.0, and that is the form Parse accepts for a
    // frequency; a plain 3 would be read back as 0.
    writer.Double(static_cast<double>(r.frequency));
    writer.Key("performance");
    writer.Uint(r.performance);
    writer.EndObject();
  }
  writer.EndArray();
  return std::string(buffer.GetString(), buffer.GetSize());
}

void HardwareDatabase::Load(const std::string& hardwareList) {
  using namespace Rovanel;
  using Rovanel::RVNFile::DataCache;
  AesKey key{}, counter{};
  ParseAesKey(settings_.keyHex, key);
  ParseAesKey(settings_.counterStartHex, counter);
  const std::string name = kEntryName;
  DataCache pack(settings_.packPath.c_str(), &PackErrors::Store);
  pack.SetKeys(key.data(), counter.data());
  PackErrors errors;
  uint64_t packSize = 0;
  // A size that cannot be read does not count as oversized; Open then meets the problem and
  // reports it.
  const bool oversized = PlatformGetFileSize(settings_.packPath.c_str(), packSize) == 0 &&
                         packSize > settings_.maxPackBytes;
  // Preset to an error, so that an oversized pack, for which Open is skipped, is reported in the
  // same way as a failed open.
  EProductErrorCode opened = EProductErrorCode_FileAccessError;
  if (!oversized) opened = pack.Open(&errors);
  // A failed open is reported but does not end Load: the page's list can still supply the records.
  if (opened != EProductErrorCode_Success) {
    ReportLauncherFailure(telemetry_, "Unable to open file " + name, opened, 0, 11, 7, 191, errors.code,
                          errors.message);
  }
  unsigned size = 0;
  if (pack.HasFile(kEntryName, &size)) {
    if (size > settings_.maxTextBytes) {
      // An entry announcing more than the bound is never allocated for.
      ReportLauncherFailure(telemetry_, "Unable to load file " + name, EProductErrorCode_FileAccessError, 0, 11, 7,
                            225);
    } else {
      // The spare byte keeps data() a usable pointer for an entry of size 0. Parse is given size,
      // so the added NUL is not part of the text.
      std::vector<char> text(static_cast<size_t>(size) + 1, '\0');
      PackErrors readErrors;
      EProductErrorCode read =
          pack.GetFile(kEntryName, reinterpret_cast<unsigned char*>(text.data()), size, &readErrors);
      if (read != EProductErrorCode_Success) {
        ReportLauncherFailure(telemetry_, "Unable to load file " + name, read, 0, 11, 7, 225, readErrors.code,
                              readErrors.message);
      }
      Parse(text.data(), size, kEntryName);
    }
  } else {
    ReportLauncherFailure(telemetry_, "Unable to find " + name, 19, 0, 11, 7, 236);
  }
  // Without a list from the page the pack's records stand and nothing is written.
  if (hardwareList.empty()) return;
  if (hardwareList.size() > settings_.maxTextBytes) {
    ReportLauncherFailure(telemetry_, "Unable to parse", 1, 0, 11, 7, 1526);
    return;
  }
  Parse(hardwareList.data(), hardwareList.size(), nullptr);
  // The records are saved, not the page's own text, so the pack receives lower-cased texts and
  // only the members Parse knows.
  std::string json = ToJson();
  const char* names[] = {kEntryName};
  // The pointer leads into json, which must stay alive and unchanged until AddFiles returns.
  const unsigned char* datas[] = {reinterpret_cast<const unsigned char*>(json.data())};
  unsigned sizes[] = {static_cast<unsigned>(json.size())};
  PackErrors saveErrors;
  // Has to come before AddFiles, so that the new entry goes into a fresh pack and not into the
  // oversized one. It waits until there is a list to put in its place.
  if (oversized) RVNFile::FileDelete(settings_.packPath.c_str());
  EProductErrorCode saved = pack.AddFiles(1, names, datas, sizes, &saveErrors);
  if (saved != EProductErrorCode_Success) {
    ReportLauncherFailure(telemetry_, "Unable to save file " + name, saved, 0, 14, 7, 1483, saveErrors.code,
                          saveErrors.message);
  }
}

float HardwareDatabase::Estimate(const HardwareDevice& device, const std::string& type,
                                 uint32_t& performance) const {
  // The groups nest: a matches type, manufacturer and family, b also the modifier, c also the
  // model. otherModifier holds the records of a with the device's model but a different modifier.
  std::vector<const HardwareRecord*> a, b, c, otherModifier;
  for (const HardwareRecord& r : records_) {
    if (r.type != type || r.manufacturer != device.manufacturer || r.family != device.family) continue;
    a.push_back(&r);
    if (r.modifier == device.modifier) {
      b.push_back(&r);
      if (r.model == device.model) {
        c.push_back(&r);
        // An exact match ends the search at once, so the first such record in table order wins.
        // Where record and device both have frequency 0, equal names and model are enough.
        if (r.frequency == device.frequency) {
          performance = r.performance;
          return 1.0f;
        }
      }
    } else if (r.model == device.model) {
      otherModifier.push_back(&r);
    }
  }
  // No record has the exact frequency from here on. 900 at 3.0 and 1100 at 4.0 give 1000 at 3.5.
  if (c.size() >= 2) {
    std::stable_sort(c.begin(), c.end(),
                     [](const HardwareRecord* x, const HardwareRecord* y) { return x->frequency < y->frequency; });
    std::vector<Point> points;
    for (const HardwareRecord* r : c) points.push_back({r->frequency, r->performance});
    performance = ToPerformance(Interpolate(points, device.frequency));
    return 0.9f;
  }
  if (c.size() == 1) {
    performance = ToPerformance(Ratio(c[0]->performance, c[0]->frequency, device.frequency));
    return 0.8f;
  }
  // c is empty here, so each record in b has a model other than the device's.
  if (!b.empty()) return ByModel(b, device.model, 0.7f, 0.4f, performance);
  // The same model under other modifiers is ranked above a different model of the family: 0.5
  // against at most 0.2.
  if (!otherModifier.empty()) {
    uint64_t sum = 0;
    for (const HardwareRecord* r : otherModifier) sum += r->performance;
    performance = static_cast<uint32_t>(sum / otherModifier.size());
    return 0.5f;
  }
  if (!a.empty()) return ByModel(a, device.model, 0.2f, 0.1f, performance);
  // No record shares type, manufacturer and family. performance is left as the caller set it, so
  // the confidence has to be checked before it is used.
  return 0.0f;
}
