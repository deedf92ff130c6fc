// The body a player gets from a drive answer that can be continued: the
// bytes that answer owes, from its own exchange and, where the drive's
// connection breaks, from requests for the rest; from a drive that gives one
// connection less than the player takes, read ahead in parts over more.
#pragma once

#include "nimbrel/drive_file.h"
#include "nimbrel/net/http_message.h"
#include "nimbrel/parts_reader.h"

namespace nimbrel {

// Hands the bytes `first` carries, and owes, to `sink` in order. The stream
// starts on the first exchange's connection alone, and stays there unless
// the player waits on the drive and the drive is slow (StreamPolicy); then
// the rest is read ahead in parts within `limits`. Every part and exchange
// has ended when this returns, whichever way. Fails as ResumingRange and
// PartsReader do.
[[nodiscard]] net::Result<void> relayDriveStream(DriveFile& file, RangeExchange first,
                                                 const PartLimits& limits, const net::Context& ctx,
                                                 const net::Body::Sink& sink);

}  // namespace nimbrel
