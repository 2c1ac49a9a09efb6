#pragma once
// The library's stopwatch. Runs accumulate from StartTimer on: Pause and Resume
// leave out the time in between; EndTimer and Split, while a run is going,
// return the total so far (all zero when stopped).

#include <cstdint>

#include "Records.h"
#include "TesselcoreExport.h"

namespace Rovanel {

class TESSELCORE_API TimeProfiler {
 public:
  TimeProfiler();
  ~TimeProfiler();
  // Copies carry their own record (sharing one would free it twice).
  TimeProfiler(const TimeProfiler& other);
  TimeProfiler& operator=(const TimeProfiler& other);

  // Starts a run from zero, running or not.
  void StartTimer();
  // When running: ends the run and keeps its time.
  void Pause();
  // When not running: starts a new run, keeping the time of earlier runs.
  void Resume();
  // When running: ends the run and returns the total of all runs since
  // StartTimer; else all zero, changing nothing.
  TimeData EndTimer();
  // When running: as EndTimer, then a new run starts at once; else all zero.
  TimeData Split();
  // Milliseconds of finished runs only.
  uint64_t GetElapsedMilliseconds();
  // Milliseconds since the counter's origin.
  double GetCurrentTimeInMS() const;
  // False when the counter is unusable.
  bool IsActive();

 private:
  bool IsRunning();

  struct Record;
  Record* mRecord;
};

}  // namespace Rovanel
