#include "agent/pkg/serial/serial.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/pkg/serial/enumerator/enumerator.h"
#include "tests/support/test_support.h"

namespace agent::serial {
namespace {

namespace fs = std::filesystem;
using enumerator::PortDetails;
using ::testing::ElementsAre;

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// Keeps the master end open for the object's lifetime, since the slave path is usable only that
// long. If a set-up step fails, the path stays empty, which the fixture's SetUp asserts against
// for pty_.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ >= 0 && grantpt(master_) == 0 && unlockpt(master_) == 0) slave_ = ptsname(master_);
  }
  ~Pty() {
    if (master_ >= 0) close(master_);
  }
  const std::string& SlavePath() const { return slave_; }

 private:
  int master_ = -1;
  std::string slave_;
};

class SerialTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(pty_.SlavePath().empty());
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "sys/class/tty");
  }

  // /sys/class/tty/<name>/device -> a device directory whose subsystem is `subsystem`.
  fs::path sysDevice(const std::string& name, const std::string& devDir, const std::string& subsystem) {
    fs::path dev = root_ / "sys/devices" / devDir;
    fs::create_directories(dev);
    fs::create_directories(root_ / "sys/bus" / subsystem);
    // The name of the link's target is what the enumerator compares: sys/bus/usb-serial reads as
    // usb-serial.
    fs::create_symlink(root_ / "sys/bus" / subsystem, dev / "subsystem");
    fs::create_directories(root_ / "sys/class/tty" / name);
    fs::create_symlink(dev, root_ / "sys/class/tty" / name / "device");
    return dev;
  }

  // Must stay declared before root_, which is initialised from its path.
  tests::support::TempDir tmp_{"serial"};
  fs::path root_ = tmp_.Path();
  Pty pty_, pty2_;
};

TEST_F(SerialTree, PortListMatchesNamesAndProbesOnboardUarts) {
  // console and tty0 match no prefix and ttyUSB lacks a digit, so all three are left out.
  // xttyUSB12y is listed because the pattern may match in the middle of a name.
  for (const char* f : {"ttyUSB0", "ttyACM1", "ttyAMA0", "rfcomm2", "ttyO1", "ttymxc3", "ttyS3", "ttyHS9", "console",
                        "tty0", "ttyUSB", "xttyUSB12y"}) {
    writeFile(root_ / "dev" / f, "");
  }
  fs::create_directories(root_ / "dev/ttyUSB7");  // directories never count
  fs::create_symlink(pty_.SlavePath(), root_ / "dev/ttyS0");
  fs::create_symlink(pty2_.SlavePath(), root_ / "dev/ttyS1234");  // contains ttyS123

  auto ports = nativeGetPortsList(root_.string());
  ASSERT_TRUE(ports) << ports.error().Text();
  // ttyS3 and ttyHS9 are plain files here: the probing open fails and they are dropped; the
  // other names are listed without a probe.
  EXPECT_THAT(*ports, ElementsAre("/dev/rfcomm2", "/dev/ttyACM1", "/dev/ttyAMA0", "/dev/ttyO1", "/dev/ttyS0",
                                  "/dev/ttyS1234", "/dev/ttyUSB0", "/dev/ttymxc3", "/dev/xttyUSB12y"));

  // Unlike a port that fails its probe, a dev directory that can't be opened is an error, and its
  // text shows the path with the root included.
  auto missing = nativeGetPortsList((root_ / "nothing").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "open " + (root_ / "nothing/dev").string() + ": no such file or directory");
}

TEST_F(SerialTree, ProbingOpenSetsRawModeAndExclusiveAccess) {
  auto port = Open(pty_.SlavePath());
  ASSERT_TRUE(port) << port.error().Text();
  termios t{};
  ASSERT_EQ(tcgetattr(port->Fd(), &t), 0);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  // Eight data bits, no parity, one stop bit and 9600 baud below come from the default Mode.
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_NE(t.c_cflag & CLOCAL, 0u);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  // Open starts with O_NONBLOCK, so this shows that the flag was cleared afterwards.
  EXPECT_EQ(fcntl(port->Fd(), F_GETFL) & O_NONBLOCK, 0);

  if (geteuid() != 0) {  // root may always open an exclusive terminal
    int again = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_LT(again, 0);
    EXPECT_EQ(errno, EBUSY);
    if (again >= 0) close(again);
  }
  EXPECT_TRUE(port->Close());
  // This is the closed mark that lets the next Close return early.
  EXPECT_EQ(port->Fd(), -1);
  EXPECT_TRUE(port->Close());  // a second close is harmless

  int again = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(again, 0) << "exclusive access released";
  if (again >= 0) close(again);

  // The plain file can be opened but fails at tcgetattr because it is no terminal; the absent one
  // already fails at open.
  writeFile(root_ / "plain", "");
  EXPECT_FALSE(Open((root_ / "plain").string()));
  EXPECT_FALSE(Open((root_ / "absent").string()));
}

TEST_F(SerialTree, ProbingLeavesTheLineSettingsOfAPortInUse) {
  // Another program drives the UART at 115200 in canonical mode with echo.
  int user = open(pty_.SlavePath().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(user, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(user, &before), 0);
  cfsetispeed(&before, B115200);
  cfsetospeed(&before, B115200);
  before.c_lflag |= ICANON | ECHO;
  before.c_oflag |= OPOST;
  ASSERT_EQ(tcsetattr(user, TCSANOW, &before), 0);
  // The listing reaches the same terminal through this link, so its probe switches the line to raw
  // mode at 9600 for a moment.
  fs::create_symlink(pty_.SlavePath(), root_ / "dev/ttyS0");

  auto ports = nativeGetPortsList(root_.string());
  ASSERT_TRUE(ports) << ports.error().Text();
  EXPECT_THAT(*ports, ElementsAre("/dev/ttyS0"));
  termios after{};
  // Line settings belong to the terminal, not to a descriptor, so anything the probe left behind
  // would show through the user's descriptor, which stayed open.
  ASSERT_EQ(tcgetattr(user, &after), 0);
  EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B115200));
  EXPECT_EQ(after.c_lflag & (ICANON | ECHO), static_cast<tcflag_t>(ICANON | ECHO));
  EXPECT_NE(after.c_oflag & OPOST, 0u);
  close(user);
}

// Another program holds a UART open (a fiscal printer's driver at 115200 with exclusive access):
// the probe must not touch it at all, and the port is still listed.
TEST_F(SerialTree, APortAnotherProcessHoldsOpenIsListedWithoutAProbe) {
  int ready[2], hold[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(hold), 0);
  const std::string slave = pty_.SlavePath();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    close(hold[1]);
    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY);
    termios t{};
    char ok = fd >= 0 && tcgetattr(fd, &t) == 0 && cfsetispeed(&t, B115200) == 0 && cfsetospeed(&t, B115200) == 0 &&
                      tcsetattr(fd, TCSANOW, &t) == 0 && ioctl(fd, TIOCEXCL) == 0
                  ? 1
                  : 0;
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    char b;
    while (read(hold[0], &b, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(hold[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  auto release = [&] {
    close(hold[1]);
    int status = 0;
    waitpid(child, &status, 0);
  };
  if (ok != 1) {
    release();
    FAIL() << "the child could not set up the port";
  }

  fs::create_symlink("/proc", root_ / "proc");
  fs::create_symlink(slave, root_ / "dev/ttyS0");
  fs::create_symlink(pty2_.SlavePath(), root_ / "dev/ttyHS1");  // free: probed and kept
  writeFile(root_ / "dev/ttyS3", "");                             // no terminal: probed and dropped
  auto ports = nativeGetPortsList(root_.string());

  if (geteuid() == 0) {
    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0);
    int exclusive = 0;
    EXPECT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 1) << "the holder's exclusive access is kept";
    termios t{};
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
    close(fd);
  } else {
    int fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_LT(fd, 0) << "the holder's exclusive access is kept";
    if (fd >= 0) close(fd);
  }
  release();
  ASSERT_TRUE(ports) << ports.error().Text();
  EXPECT_THAT(*ports, ElementsAre("/dev/ttyHS1", "/dev/ttyS0"));
}

TEST_F(SerialTree, DetailsFromSysfs) {
  for (const char* f : {"ttyUSB0", "ttyACM0", "ttyAMA0", "ttyUSB1"}) writeFile(root_ / "dev" / f, "");
  // usb-serial: attributes two levels up; usb (CDC ACM): one level up, no serial attribute.
  fs::path usb = sysDevice("ttyUSB0", "usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial");
  writeFile(usb.parent_path().parent_path() / "idVendor", "0403\n");
  // Only the first line counts, so the expected product is 6001.
  writeFile(usb.parent_path().parent_path() / "idProduct", "6001\nsecond line\n");
  // Written without a newline to show that the value still reads in full.
  writeFile(usb.parent_path().parent_path() / "serial", "A50285BI");
  fs::path acm = sysDevice("ttyACM0", "usb1/1-2/1-2:1.0", "usb");
  writeFile(acm.parent_path() / "idVendor", "1a86\n");
  writeFile(acm.parent_path() / "idProduct", "7523\n");
  // amba is neither usb nor usb-serial, so only Name is filled and no attribute files are needed.
  sysDevice("ttyAMA0", "platform/fe201000.serial", "amba");

  auto list = enumerator::nativeGetDetailedPortsList(root_.string());
  ASSERT_TRUE(list) << list.error().Text();
  // Records follow the sorted port list, not the order of creation: ttyACM0, ttyAMA0, ttyUSB0,
  // ttyUSB1.
  EXPECT_THAT(*list, ElementsAre(PortDetails{"/dev/ttyACM0", true, "1a86", "7523", "", "", "", ""},
                                 PortDetails{"/dev/ttyAMA0", false, "", "", "", "", "", ""},
                                 PortDetails{"/dev/ttyUSB0", true, "0403", "6001", "A50285BI", "", "", ""},
                                 PortDetails{}));  // ttyUSB1 has no sysfs entry: all empty
}

TEST_F(SerialTree, AnyPortFailureFailsTheWholeEnumeration) {
  writeFile(root_ / "dev/ttyACM0", "");
  writeFile(root_ / "dev/ttyUSB0", "");
  // ttyACM0 is complete and sorts first, so the failure comes from the second port after one
  // success, and no partial list comes back.
  fs::path acm = sysDevice("ttyACM0", "usb1/1-2/1-2:1.0", "usb");
  writeFile(acm.parent_path() / "idVendor", "1a86\n");
  writeFile(acm.parent_path() / "idProduct", "7523\n");
  const fs::path link = root_ / "sys/class/tty/ttyUSB0/device";
  fs::create_directories(link.parent_path());
  // The target doesn't exist: lstat finds the link, but realpath can't resolve it. Without any
  // link the port would only give an empty record.
  fs::create_symlink(root_ / "sys/devices/vanished", link);

  auto list = enumerator::nativeGetDetailedPortsList(root_.string());
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().As<enumerator::PortEnumerationError>(), nullptr);
  // The link path appears twice, once from the message of nativeGetPortDetails and once from the
  // lstat error inside it.
  EXPECT_EQ(list.error().Text(), "Error while enumerating devices: can't determine real path of " + link.string() +
                                     ": lstat " + link.string() + ": no such file or directory");

  // An empty attribute file is a read failure, unlike a missing one.
  fs::remove(link);
  // Leaves ttyACM0 as the only port, so the next error can come only from its attributes.
  fs::remove(root_ / "dev/ttyUSB0");
  writeFile(acm.parent_path() / "serial", "");
  list = enumerator::nativeGetDetailedPortsList(root_.string());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "Error while enumerating devices: EOF");
  EXPECT_EQ(enumerator::PortEnumerationError::Make().Text(), "Error while enumerating devices");
}

}  // namespace
}  // namespace agent::serial
