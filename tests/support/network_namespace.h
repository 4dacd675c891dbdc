// The network namespace that a program under test runs in. The updater's single-instance guard is
// a socket name in the abstract namespace, and there is one abstract namespace per network
// namespace: a program in a network namespace of its own meets no guard but its own, so a copy
// of the updater running elsewhere on the machine cannot refuse it. Programs that must meet (two
// copies at once) share one namespace; a test that means the machine's real guard name stays in
// the machine's.
//
// A new network namespace needs CAP_SYS_ADMIN. Where none can be made, every program runs in the
// machine's namespace, and the first attempt says so on standard error.
//
// Programs in the machine's namespace all meet at its guard. A test process that puts one there
// (or takes the guard's name itself) first takes a lock of the whole machine, and holds it until
// it ends: such tests run one at a time, whoever starts them at once, and every other test runs
// beside them freely.
#pragma once

// Places, beside a descriptor of a namespace to join (SharedNetworkNamespace::fd).
inline constexpr int kOwnNetworkNamespace = -1;      // a new namespace for this program alone
inline constexpr int kMachineNetworkNamespace = -2;  // where the test itself runs

// True when this process can make network namespaces; asks once.
bool NetworkNamespacesAvailable();

// Waits for the machine's namespace to be this test process's alone, and keeps it so until the
// process ends. Called again, it returns at once.
void HoldMachineNamespace();

// In the parent, before the fork: the place that the child enters, with the machine's in place
// of a new namespace when none can be made (held, as HoldMachineNamespace).
int NetworkNamespaceToEnter(int place);
// In the child, after the fork and before exec (async-signal-safe): enters the place that
// NetworkNamespaceToEnter gave. False when that failed; the child then stays where it was.
bool EnterNetworkNamespace(int place);

// A new network namespace, held open for several programs to run in together.
struct SharedNetworkNamespace {
  SharedNetworkNamespace();
  ~SharedNetworkNamespace();
  SharedNetworkNamespace(const SharedNetworkNamespace&) = delete;
  SharedNetworkNamespace& operator=(const SharedNetworkNamespace&) = delete;
  // The place to give to the programs: the namespace's descriptor, or kMachineNetworkNamespace
  // (held, as HoldMachineNamespace) when none can be made.
  int fd = kMachineNetworkNamespace;
};
