// The task's list of Connection records, and cutting a connection off.
//
// No thread is ever killed: a connection is cut off by asking it to stop,
// shutting its sockets down so that a blocked call returns at once, and
// joining its thread. Only the task thread creates, cuts off and removes
// connections, so a record never goes away under another thread's feet.
#include <algorithm>
#include <vector>

#include "download/task.h"
#include "platform/clock.h"

namespace dl {

namespace {

// A cut-off first only asks: a worker notices within one 10 ms wait step.
// Its sockets are shut down only when it has not ended after this grace,
// because it is then blocked in a call that no stop request reaches (a
// send without time-out, a name look-up).
constexpr int kAskSteps = 20;
// After that the request is repeated with the shut-down for a while, since a
// worker that registers late would otherwise never hear it; then it is
// joined whatever it does.
constexpr int kShutdownSteps = 30;

void AskToStop(Connection* connection) {
  int32_t expected = kRunRunning;
  connection->runState.compare_exchange_strong(expected, kRunAskedToStop);
}

// A thread id of 0 means the worker has not registered yet: it may still go
// to running and must hear the request then.
bool HasEnded(const Connection* connection) {
  return connection->runState.load() == kRunEnded && connection->threadId.load() != 0;
}

void CutOff(Connection* connection) {
  if (!connection->thread.joinable()) return;
  for (int step = 0; step < kAskSteps + kShutdownSteps && !HasEnded(connection); ++step) {
    AskToStop(connection);
    if (step >= kAskSteps) ShutdownConnectionSockets(connection);
    platform::SleepMs(10);
  }
  connection->thread.join();
}

// The records newest first, the order in which they are cut off.
std::vector<Connection*> Snapshot(ConnectionList& list) EXCLUDES(list.lock) {
  platform::MutexLock guard(list.lock);
  return std::vector<Connection*>(list.records.rbegin(), list.records.rend());
}

void FreeConnection(Connection* connection) {
  CutOff(connection);
  ReleaseConnection(connection);
  delete connection;
}

}  // namespace

Connection* NewConnection(ConnectionList* list, int32_t rangeStart, int32_t rangeLength) {
  auto* connection = new Connection;
  connection->runState = kRunEnded;
  connection->rangeStart = rangeStart;
  connection->rangeLength = rangeLength;
  if (list != nullptr) {
    // Always under the lock: StopAllConnections may walk the list from the
    // caller's thread at the same moment.
    platform::MutexLock guard(list->lock);
    list->records.push_back(connection);
  }
  return connection;
}

void ShutdownConnectionSockets(Connection* connection) {
  if (connection == nullptr) return;
  platform::MutexLock guard(connection->socketLock);
  if (connection->dataSocket != nullptr) ShutdownSocket(connection->dataSocket);
  if (connection->controlSocket != nullptr) ShutdownSocket(connection->controlSocket);
  if (connection->listenSocket != nullptr) ShutdownSocket(connection->listenSocket);
}

void ReplaceConnectionSocket(Connection* connection, SocketSlot slot, Socket* replacement) {
  platform::MutexLock guard(connection->socketLock);
  Socket*& field = SocketField(connection, slot);
  if (field != nullptr && field != replacement) CloseSocket(field);
  field = replacement;
}

void ReleaseConnection(Connection* connection) {
  if (connection == nullptr) return;
  {
    platform::MutexLock guard(connection->socketLock);
    CloseSocket(connection->controlSocket);
    connection->controlSocket = nullptr;
    CloseSocket(connection->dataSocket);
    connection->dataSocket = nullptr;
    // A listening socket left open would outlive the task.
    CloseSocket(connection->listenSocket);
    connection->listenSocket = nullptr;
  }
  delete[] connection->buffer;
  connection->buffer = nullptr;
  connection->bufferSize = 0;
  connection->response = HttpResponseInfo{};
}

int RemoveConnection(ConnectionList& list, Connection* connection) {
  {
    platform::MutexLock guard(list.lock);
    auto found = std::find(list.records.begin(), list.records.end(), connection);
    if (found == list.records.end()) return 0;
    list.records.erase(found);
  }
  FreeConnection(connection);
  return 1;
}

int HasConnection(ConnectionList& list, Connection* connection) {
  platform::MutexLock guard(list.lock);
  return std::find(list.records.begin(), list.records.end(), connection) != list.records.end() ? 1
                                                                                               : 0;
}

void StopAllConnections(ConnectionList& list) {
  platform::MutexLock guard(list.lock);
  for (auto c = list.records.rbegin(); c != list.records.rend(); ++c) AskToStop(*c);
}

void KillConnectionThread(ConnectionList& list, Connection* connection) {
  if (HasConnection(list, connection)) CutOff(connection);
}

void KillAllConnections(DownloadTask* task, ConnectionList& list) {
  // The list is walked under its lock, but the joins happen outside it, so
  // that a worker on its way out can never wait for the lock we hold.
  for (Connection* c : Snapshot(list)) {
    if (!c->thread.joinable() || c->runState.load() == kRunEnded) continue;
    CutOff(c);
    int32_t position = 0;
    if (task != nullptr && !task->segments.Empty()) {
      Segment s = task->segments.At(c->segmentIndex);
      position = s.start + s.done;
    }
    RaiseEvent(task, ConnectionEnded, reinterpret_cast<intptr_t>(c), position, 0);
  }
}

void InitConnectionList(ConnectionList& list) {
  platform::MutexLock guard(list.lock);
  list.records.clear();
  platform::MutexLock count(list.countLock);
  list.active = 0;
  list.starting = 0;
}

void ReleaseConnectionList(ConnectionList& list) {
  for (;;) {
    Connection* newest;
    {
      platform::MutexLock guard(list.lock);
      if (list.records.empty()) return;
      newest = list.records.back();
      list.records.pop_back();
    }
    FreeConnection(newest);
  }
}

// Cuts off every connection that still has a thread, whatever its state.
void JoinAllConnections(ConnectionList& list) {
  for (Connection* c : Snapshot(list)) CutOff(c);
}

}  // namespace dl
