#include "base/channel.h"

namespace oru::base {

const Error& ErrChannelClosed() {
  static const Error e = Error::Sentinel("channel closed");
  return e;
}

}  // namespace oru::base
