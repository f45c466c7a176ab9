#include "render/preview.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <opencv2/highgui.hpp>
#include <string>

#include "base/progress.hpp"

namespace lumiscope::tool {
namespace {

constexpr const char *kWindow = "lumiscope";

// Whether the X display of DISPLAY accepts a connection: OpenCV's window (Qt, xcb) ends the
// process when it cannot connect, so the display is tried first. Local displays (":N", "unix:N")
// through their socket, others ("host:N") over TCP port 6000 + N.
bool display_reachable(std::string &why) {
  const char *value = std::getenv("DISPLAY");
  if (value == nullptr || *value == '\0') {
    why = "DISPLAY is not set";
    return false;
  }
  const std::string display = value;
  const std::size_t colon = display.rfind(':');
  if (colon == std::string::npos) {
    why = "DISPLAY is " + display + ", not HOST:N";
    return false;
  }
  const std::string host = display.substr(0, colon);
  const int number = std::atoi(display.c_str() + colon + 1);
  int fd = -1;
  bool connected = false;
  if (host.empty() || host == "unix") {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%d", number);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    connected =
        fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
  } else {
    addrinfo hints{}, *found = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    const std::string port = std::to_string(6000 + number);
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) == 0) {
      fd = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      connected = fd >= 0 && connect(fd, found->ai_addr, found->ai_addrlen) == 0;
      freeaddrinfo(found);
    }
  }
  if (fd >= 0) close(fd);
  if (!connected) why = "no X display answers at " + display;
  return connected;
}

}  // namespace

Preview::Preview(bool wanted) {
  if (!wanted) return;
  std::string why;
  if (!display_reachable(why)) {
    print_line("lumiscope: warning: --preview needs a display (" + why +
               "); writing without the window");
    return;
  }
  on_ = true;
}

Preview::~Preview() {
  if (!on_) return;
  try {
    cv::destroyWindow(kWindow);
  } catch (const cv::Exception &) {
    // The window went away with its display.
  }
}

void Preview::show(const cv::Mat &bgr) {
  if (!on_) return;
  try {
    cv::imshow(kWindow, bgr);
    cv::waitKey(1);
  } catch (const cv::Exception &error) {
    // A display that is set but cannot be opened: said once, then the run goes on.
    print_line("lumiscope: warning: --preview cannot open a window (" + error.msg +
               "); writing without it");
    on_ = false;
  }
}

}  // namespace lumiscope::tool
