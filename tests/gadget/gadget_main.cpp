// vkupdate-gadget: the simulated recorder served to a real Linux USB host through FunctionFS, so
// that vkupdate meets it through the kernel's own USB stack (a UDC such as dummy_hcd). Every
// control request and bulk transfer goes to the model; its refusals become stalls, a restart an
// unbind for the model's absent time and a bind, an unplug an unbind until SIGUSR1 plugs it back.
// It takes vkupdate-sim's options, and writes --state and --report when SIGTERM or SIGINT ends it.
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/usb/functionfs.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/exit_codes.h"
#include "link/driver_link.h"
#include "link/records.h"
#include "platform/byte_order.h"
#include "platform/linux/linux_host.h"
#include "sim/sim_options.h"
#include "sim/sim_report.h"
#include "sim/sim_run.h"
#include "sim/sim_state.h"
#include "tests/gadget/gadget_options.h"

namespace {

// The gadget could not be set up on the device controller, or its state could not be written.
constexpr int kGadgetFailed = 1;

// --- Descriptors ------------------------------------------------------------------------------

// Interface 0 with an interrupt IN endpoint first, so that pipe 1 is bulk OUT and pipe 2 bulk IN,
// as the recorder has them; the kernel picks the endpoint numbers.
struct __attribute__((packed)) InterfaceDescriptors {
  usb_interface_descriptor interface;
  usb_endpoint_descriptor_no_audio interrupt;
  usb_endpoint_descriptor_no_audio bulkOut;
  usb_endpoint_descriptor_no_audio bulkIn;
};

struct __attribute__((packed)) Descriptors {
  usb_functionfs_descs_head_v2 header;
  uint32_t fullSpeedCount;
  uint32_t highSpeedCount;
  InterfaceDescriptors fullSpeed;
  InterfaceDescriptors highSpeed;
};

struct __attribute__((packed)) Strings {
  usb_functionfs_strings_head header;
};

constexpr int kEndpointFiles = 3;  // ep1 interrupt, ep2 bulk OUT, ep3 bulk IN
constexpr int kBulkOutFile = 1;
constexpr int kBulkInFile = 2;

usb_endpoint_descriptor_no_audio Endpoint(uint8_t address, uint8_t type, uint16_t packet) {
  usb_endpoint_descriptor_no_audio e{};
  e.bLength = sizeof(e);
  e.bDescriptorType = USB_DT_ENDPOINT;
  e.bEndpointAddress = address;
  e.bmAttributes = type;
  uint8_t size[2];
  WriteLittleEndian16(packet, size);
  std::memcpy(&e.wMaxPacketSize, size, sizeof(size));
  e.bInterval = type == USB_ENDPOINT_XFER_INT ? 10 : 0;
  return e;
}

InterfaceDescriptors Interface(uint16_t bulkPacket) {
  InterfaceDescriptors d{};
  d.interface.bLength = sizeof(d.interface);
  d.interface.bDescriptorType = USB_DT_INTERFACE;
  d.interface.bNumEndpoints = 3;
  d.interface.bInterfaceClass = USB_CLASS_VENDOR_SPEC;
  d.interrupt = Endpoint(1 | USB_DIR_IN, USB_ENDPOINT_XFER_INT, 64);
  d.bulkOut = Endpoint(2 | USB_DIR_OUT, USB_ENDPOINT_XFER_BULK, bulkPacket);
  d.bulkIn = Endpoint(3 | USB_DIR_IN, USB_ENDPOINT_XFER_BULK, bulkPacket);
  return d;
}

// FunctionFS takes its headers little-endian.
void PutLittleEndian32(uint32_t value, void* field) {
  uint8_t word[4];
  WriteLittleEndian32(value, word);
  std::memcpy(field, word, sizeof(word));
}

// Vendor requests to the device itself reach the function (ALL_CTRL_RECIP), also before the host
// has set a configuration (CONFIG0_SETUP): the recorder answers as soon as it has an address.
Descriptors MakeDescriptors() {
  Descriptors d{};
  PutLittleEndian32(FUNCTIONFS_DESCRIPTORS_MAGIC_V2, &d.header.magic);
  PutLittleEndian32(sizeof(d), &d.header.length);
  PutLittleEndian32(FUNCTIONFS_HAS_FS_DESC | FUNCTIONFS_HAS_HS_DESC | FUNCTIONFS_ALL_CTRL_RECIP |
                        FUNCTIONFS_CONFIG0_SETUP,
                    &d.header.flags);
  PutLittleEndian32(4, &d.fullSpeedCount);
  PutLittleEndian32(4, &d.highSpeedCount);
  d.fullSpeed = Interface(64);
  d.highSpeed = Interface(512);
  return d;
}

Strings MakeStrings() {
  Strings s{};
  PutLittleEndian32(FUNCTIONFS_STRINGS_MAGIC, &s.header.magic);
  PutLittleEndian32(sizeof(s), &s.header.length);
  return s;
}

// --- Asynchronous endpoint I/O ----------------------------------------------------------------

long IoSetup(unsigned count, aio_context_t* context) {
  return syscall(SYS_io_setup, count, context);
}
long IoSubmit(aio_context_t context, long count, iocb** blocks) {
  return syscall(SYS_io_submit, context, count, blocks);
}
long IoGetEvents(aio_context_t context, long least, long most, io_event* events,
                 timespec* timeout) {
  return syscall(SYS_io_getevents, context, least, most, events, timeout);
}
long IoCancel(aio_context_t context, iocb* block, io_event* result) {
  return syscall(SYS_io_cancel, context, block, result);
}

// One transfer queued on a bulk endpoint: the data the model gave (IN) or room for what the host
// sends (OUT).
struct Transfer {
  iocb block{};
  bool queued = false;
  uint8_t buffer[kMaxBulkTransfer];
};

// --- The gadget -------------------------------------------------------------------------------

struct Gadget {
  GadgetOptions options;
  SimOptions simOptions;
  SimRecorder* recorder = nullptr;
  int ep0 = -1;
  int endpoints[kEndpointFiles] = {-1, -1, -1};
  int completions = -1;  // eventfd: a queued transfer completed
  int signals = -1;
  aio_context_t context = 0;
  Transfer out;
  Transfer in;
  bool bound = false;
  bool enabled = false;    // the host has set the configuration: the bulk endpoints work
  bool unplugged = false;  // off the bus for good, until SIGUSR1
  bool silent = false;     // the recorder hangs: nothing is answered any more
  uint32_t restarts = 0;   // restarts that took the recorder off the bus
  uint64_t leaveAtMs = 0;  // a restarting recorder leaves the bus then; 0: not restarting
  uint64_t absentMs = 0;   // and stays away this long
};

Gadget gGadget;

void Say(const std::string& text) {
  const std::string line = "vkupdate-gadget: " + text + "\n";
  LinuxWriteError(line.data(), line.size());
}

bool WriteFile(const std::string& path, const std::string& text) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// Plugs the recorder in (binds the gadget to the device controller) or out.
void Plug(Gadget* g, bool in) {
  if (g->bound == in) return;
  if (!WriteFile(g->options.udcFile, in ? g->options.udc + "\n" : "\n"))
    Say(std::string("cannot write ") + g->options.udcFile + ": " + std::strerror(errno));
  g->bound = in;
  if (!in) g->enabled = false;
}

// Whether the model counts the next exchange among those the hanging recorder never answers.
bool GoesSilent(Gadget* g) {
  if (g->silent) return true;
  const uint32_t next = static_cast<uint32_t>(g->recorder->log.exchanges.size()) + 1;
  if (g->options.silentFrom != 0 && next >= g->options.silentFrom) {
    g->silent = true;
    Say("the recorder stops answering");
  }
  return g->silent;
}

void Queue(Gadget* g, Transfer* t, int file, uint32_t length) {
  t->block = iocb{};
  t->block.aio_fildes = static_cast<uint32_t>(g->endpoints[file]);
  t->block.aio_lio_opcode = file == kBulkInFile ? IOCB_CMD_PWRITE : IOCB_CMD_PREAD;
  t->block.aio_buf = reinterpret_cast<uint64_t>(t->buffer);
  t->block.aio_nbytes = length;
  t->block.aio_flags = IOCB_FLAG_RESFD;
  t->block.aio_resfd = static_cast<uint32_t>(g->completions);
  t->block.aio_data = reinterpret_cast<uint64_t>(t);
  iocb* blocks[1] = {&t->block};
  if (IoSubmit(g->context, 1, blocks) != 1) {
    Say(std::string("cannot queue a transfer: ") + std::strerror(errno));
    return;
  }
  t->queued = true;
}

// After every exchange: the endpoint transfers that the model's announced storage transfer
// calls for. A read takes its data from the model when it is queued (the recorder fills its
// buffer); a write is handed to the model when the host's data has come.
void QueueBulk(Gadget* g) {
  SimRecorder* r = g->recorder;
  if (!g->enabled || g->silent || !r->device.bulkPending || r->device.bulkRemaining == 0) return;
  const uint32_t length =
      r->device.bulkRemaining < kMaxBulkTransfer ? r->device.bulkRemaining : kMaxBulkTransfer;
  if (!r->device.bulkIsRead) {
    if (!g->out.queued) Queue(g, &g->out, kBulkOutFile, length);
    return;
  }
  if (g->in.queued || GoesSilent(g)) return;
  uint8_t pipe[kPipeBlockSize];
  PackPipeBlock(kReadPipe, pipe);
  uint32_t done = 0;
  if (SimDriverSteps().bulkRead(r->bus.recorderSlot, pipe, g->in.buffer, length, &done) ==
          DriverResult::kOk &&
      done > 0)
    Queue(g, &g->in, kBulkInFile, done);
}

void Completed(Gadget* g, const io_event& event) {
  auto* t = reinterpret_cast<Transfer*>(event.data);
  t->queued = false;
  if (event.res <= 0) return;  // cancelled, or the host went away
  if (t == &g->out) {
    uint8_t pipe[kPipeBlockSize];
    PackPipeBlock(kWritePipe, pipe);
    uint32_t done = 0;
    if (GoesSilent(g)) return;
    // A refused transfer cannot be signalled any more: the data has been taken. The report
    // keeps it as refused.
    (void)SimDriverSteps().bulkWrite(g->recorder->bus.recorderSlot, pipe, t->buffer,
                                     static_cast<uint32_t>(event.res), &done);
  }
}

// Hands over the transfers that have completed; waits up to waitMs for one that is still queued.
void TakeCompletions(Gadget* g, long waitMs) {
  uint64_t count = 0;
  if (read(g->completions, &count, sizeof(count)) < 0) count = 0;
  io_event events[2];
  for (;;) {
    timespec none{0, 0};
    timespec wait{waitMs / 1000, (waitMs % 1000) * 1000000};
    const bool anyQueued = g->out.queued || g->in.queued;
    if (!anyQueued) return;
    const long got = IoGetEvents(g->context, 1, 2, events, waitMs > 0 ? &wait : &none);
    if (got <= 0) return;
    for (long i = 0; i < got; ++i) Completed(g, events[i]);
    waitMs = 0;
  }
}

void Cancel(Gadget* g, Transfer* t) {
  if (!t->queued) return;
  io_event result{};
  IoCancel(g->context, &t->block, &result);
  // A cancelled transfer still completes; it is taken here so it cannot be taken for a later one.
  io_event events[1];
  timespec wait{1, 0};
  if (IoGetEvents(g->context, 1, 1, events, &wait) == 1) {
    Completed(g, events[0]);
    if (reinterpret_cast<Transfer*>(events[0].data) != t) Cancel(g, t);
  }
  t->queued = false;
}

// A request came: the data of a write that the host sent before it must reach the model first.
// The endpoint hands data over a little after the host sees its transfer done, so a transfer
// still queued gets a moment; one that stays queued was never sent, and the request ends it.
constexpr long kHandOverWaitMs = 2000;

void SettleTransfers(Gadget* g) {
  if (g->out.queued || g->in.queued) TakeCompletions(g, kHandOverWaitMs);
  Cancel(g, &g->out);
  Cancel(g, &g->in);
}

// How long the data stage of a request may take to come: a host that went away in between never
// sends it, and the read would wait for good.
constexpr long kDataStageWaitMs = 5000;

void InterruptOnly(int) {}

// The data stage of the vendor OUT request being answered, read from ep0 when the model asks.
bool ReadDataStage(uint8_t* buffer, uint16_t length) {
  itimerval limit{};
  limit.it_value.tv_sec = kDataStageWaitMs / 1000;
  limit.it_value.tv_usec = (kDataStageWaitMs % 1000) * 1000;
  setitimer(ITIMER_REAL, &limit, nullptr);
  const ssize_t got = read(gGadget.ep0, buffer, length);
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  if (got < 0) Say(std::string("the data stage did not come: ") + std::strerror(errno));
  return got == static_cast<ssize_t>(length);
}

void Stall(Gadget* g, bool in) {
  // FunctionFS stalls ep0 when it is read or written against the request's direction.
  uint8_t none = 0;
  const ssize_t result = in ? read(g->ep0, &none, 0) : write(g->ep0, &none, 0);
  (void)result;
}

void SleepMs(uint64_t ms) {
  timespec t{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// A file that tells a watcher how far the exchanges have got.
void MarkIfDue(Gadget* g) {
  if (g->options.markAt == 0 || g->recorder->log.exchanges.size() < g->options.markAt) return;
  g->options.markAt = 0;
  const int fd = open(g->options.markFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

// The model has left the bus after an exchange: restarting (for its linger and absent polls), or
// unplugged or bricked for good.
void FollowTheModel(Gadget* g) {
  SimRecorder* r = g->recorder;
  if (!r->presence.plugged || r->presence.bricked) {
    Say("the recorder leaves the bus");
    g->unplugged = true;
    Plug(g, false);
    return;
  }
  if (r->presence.absentPolls == 0 && r->presence.lingerPolls == 0) return;
  // Lingering: still on the bus for its polls, where the model refuses every request; then off
  // the bus for its absent polls.
  g->leaveAtMs = LinuxNowMs() + r->presence.lingerPolls * g->options.pollMs;
  g->absentMs = r->presence.absentPolls * g->options.pollMs;
  r->presence.lingerPolls = 0;
  r->presence.absentPolls = 0;
}

// The restart itself, once the recorder has lingered: a disconnect, and a new device after its
// absent time.
void Restart(Gadget* g) {
  g->leaveAtMs = 0;
  g->recorder->presence.restarting = false;
  ++g->restarts;
  Plug(g, false);
  if (g->options.goneAfterRestart != 0 && g->restarts == g->options.goneAfterRestart) {
    Say("the recorder does not come back from its restart");
    g->unplugged = true;
    return;
  }
  SleepMs(g->absentMs);
  Plug(g, true);
}

void AnswerSetup(Gadget* g, const usb_ctrlrequest& setup) {
  SettleTransfers(g);
  SimRecorder* r = g->recorder;
  const bool in = (setup.bRequestType & USB_DIR_IN) != 0;
  const uint16_t length = setup.wLength;
  if (GoesSilent(g)) return;  // never answered: the host's request runs out of time
  uint8_t block[kVendorRequestBlockSize];
  PackVendorRequestBlock(
      VendorRequestOfSetup(setup.bRequestType, setup.bRequest, setup.wValue, setup.wIndex), block);
  std::vector<uint8_t> buffer(length);
  const size_t logged = r->log.exchanges.size();
  const bool ok = SimDriverSteps().vendorRequest(r->bus.recorderSlot, block,
                                                 length == 0 ? nullptr : buffer.data(),
                                                 length) == DriverResult::kOk;
  const bool dataTaken = !in && length > 0 && r->log.exchanges.size() > logged &&
                         !r->log.exchanges.back().data.empty();
  if (!r->presence.plugged || r->presence.bricked) {
    FollowTheModel(g);  // unplugged in the middle: nothing more is answered
    return;
  }
  if (in) {
    if (ok) {
      const uint32_t done = r->log.exchanges.size() > logged ? r->log.exchanges.back().done : 0;
      if (write(g->ep0, buffer.data(), done) < 0) Say("reply lost");
    } else {
      Stall(g, true);
    }
  } else if (!ok && !dataTaken) {
    Stall(g, false);
  } else if (length == 0) {
    uint8_t none = 0;
    if (read(g->ep0, &none, 0) < 0) Say("status stage lost");
  }
  // A refusal that only the data shows cannot be signalled any more: the device controller has
  // acknowledged the data stage. The report keeps it as refused.
  MarkIfDue(g);
  FollowTheModel(g);
  QueueBulk(g);
}

void HandleEvent(Gadget* g, const usb_functionfs_event& event) {
  switch (event.type) {
    case FUNCTIONFS_ENABLE:
      g->enabled = true;
      QueueBulk(g);
      break;
    case FUNCTIONFS_DISABLE:
    case FUNCTIONFS_UNBIND:
      g->enabled = false;
      Cancel(g, &g->out);
      Cancel(g, &g->in);
      break;
    case FUNCTIONFS_SETUP:
      AnswerSetup(g, event.u.setup);
      break;
    default:
      break;
  }
}

// SIGUSR1: plugged back in (a power cycle of the model); SIGTERM or SIGINT: the end.
bool HandleSignal(Gadget* g) {
  signalfd_siginfo info{};
  if (read(g->signals, &info, sizeof(info)) != sizeof(info)) return true;
  if (info.ssi_signo != SIGUSR1) return false;
  SimPowerCycle(g->recorder);
  g->silent = false;
  g->options.silentFrom = 0;
  if (g->recorder->presence.bricked) {
    Say("plugged in again, but the recorder does not start (bricked)");
    return true;
  }
  Say("plugged in again");
  g->unplugged = false;
  Plug(g, true);
  return true;
}

bool SetUp(Gadget* g) {
  const std::string ep0Path = g->options.ffsDir + "/ep0";
  g->ep0 = open(ep0Path.c_str(), O_RDWR | O_CLOEXEC);
  if (g->ep0 < 0) {
    Say("cannot open " + ep0Path + ": " + std::strerror(errno));
    return false;
  }
  const Descriptors descriptors = MakeDescriptors();
  const Strings strings = MakeStrings();
  if (write(g->ep0, &descriptors, sizeof(descriptors)) != sizeof(descriptors) ||
      write(g->ep0, &strings, sizeof(strings)) != sizeof(strings)) {
    Say(std::string("FunctionFS refuses the descriptors: ") + std::strerror(errno));
    return false;
  }
  for (int i = 0; i < kEndpointFiles; ++i) {
    const std::string path = g->options.ffsDir + "/ep" + std::to_string(i + 1);
    g->endpoints[i] = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (g->endpoints[i] < 0) {
      Say("cannot open " + path + ": " + std::strerror(errno));
      return false;
    }
  }
  g->completions = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (g->completions < 0 || IoSetup(4, &g->context) != 0) {
    Say("no asynchronous I/O");
    return false;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  g->signals = signalfd(-1, &set, SFD_CLOEXEC);
  // The timer of a data stage interrupts the read (no SA_RESTART) and nothing else.
  struct sigaction alarm {};
  alarm.sa_handler = InterruptOnly;
  sigemptyset(&alarm.sa_mask);
  sigaction(SIGALRM, &alarm, nullptr);
  return g->signals >= 0;
}

void Serve(Gadget* g) {
  SimRecorder* r = g->recorder;
  // A recorder that arrives later is plugged in when it arrives.
  bool waitingToArrive = !r->presence.plugged;
  if (!waitingToArrive) Plug(g, true);
  for (;;) {
    if (g->leaveAtMs != 0 && LinuxNowMs() >= g->leaveAtMs) Restart(g);
    if (waitingToArrive && r->presence.plugAtMs != kSimNever &&
        LinuxNowMs() >= r->presence.plugAtMs) {
      r->presence.plugged = true;
      waitingToArrive = false;
      Plug(g, true);
    }
    // ep0 reads as ready while a request waits for its answer, and a read would answer it (take
    // its data or stall it): a recorder that hangs leaves ep0 alone for good.
    pollfd fds[3] = {
        {g->signals, POLLIN, 0}, {g->completions, POLLIN, 0}, {g->silent ? -1 : g->ep0, POLLIN, 0}};
    const int ready = poll(fds, 3, waitingToArrive || g->leaveAtMs != 0 ? 10 : -1);
    if (ready < 0 && errno != EINTR) break;
    if ((fds[0].revents & POLLIN) != 0 && !HandleSignal(g)) break;
    // Transfers first: data the host sent before a request reaches the model before it.
    if ((fds[1].revents & POLLIN) != 0) {
      TakeCompletions(g, 0);
      QueueBulk(g);
    }
    if ((fds[2].revents & POLLIN) != 0) {
      usb_functionfs_event events[4];
      const ssize_t got = read(g->ep0, events, sizeof(events));
      // EIDRM: a request left unanswered was cancelled by what came after it (an unbind).
      if (got < 0 && errno != EINTR && errno != EAGAIN && errno != EIDRM) break;
      for (ssize_t i = 0; got > 0 && i < got / static_cast<ssize_t>(sizeof(events[0])); ++i)
        HandleEvent(g, events[i]);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  StartLinuxProcess();
  SetHostServices(&LinuxHostServices());
  Gadget* g = &gGadget;
  std::string error;
  std::vector<char*> simArgs;
  if (!TakeGadgetOptions(argc, argv, &g->options, &simArgs, &error)) {
    Say(error);
    return kExitBadArgument;
  }
  bool exitEarly = false;
  int exitCode = 0;
  if (!ParseSimOptions(static_cast<int>(simArgs.size() - 1), simArgs.data(), &g->simOptions, &error,
                       &exitEarly, &exitCode)) {
    Say(error);
    return kExitBadArgument;
  }
  if (exitEarly) return exitCode;
  if (g->simOptions.secondSlot >= 0) {
    Say("--second-recorder-at: one gadget serves one recorder; a second one needs a device "
        "controller of its own");
    return kExitBadArgument;
  }
  auto recorder = std::make_unique<SimRecorder>();
  ResetSimRecorder(recorder.get());
  if (!ConfigureSimRecorder(g->simOptions, recorder.get(), &error) ||
      (!g->simOptions.stateFile.empty() &&
       !LoadSimState(g->simOptions.stateFile, recorder.get(), &error))) {
    Say(error);
    return kExitBadArgument;
  }
  if (g->options.unplugAt != 0) {
    recorder->faults.faultAtExchange = g->options.unplugAt;
    recorder->faults.faultKind = SimFaultKind::kUnplug;
  }
  g->recorder = recorder.get();
  SimRun run;
  WireSimRun(&run, {.recorder = g->recorder, .outDataSource = ReadDataStage});
  if (!SetUp(g)) return kGadgetFailed;
  Serve(g);
  Plug(g, false);
  int code = kExitDone;
  if (!g->simOptions.stateFile.empty() &&
      !SaveSimState(g->simOptions.stateFile, *g->recorder, &error)) {
    Say(error);
    code = kGadgetFailed;
  }
  if (!g->simOptions.reportFile.empty() &&
      !WriteSimReport(g->simOptions.reportFile, *g->recorder, &error)) {
    Say(error);
    code = kExitFileUnwritten;
  }
  return code;
}
