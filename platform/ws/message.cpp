#include "platform/ws/message.h"

#include <algorithm>
#include <cctype>

#include "platform/rtl/clock.h"
#include "platform/rtl/threads.h"
#include "platform/ws/backend.h"
#include "platform/ws/input.h"
#include "platform/ws/paint.h"
#include "platform/ws/wsinternal.h"

namespace ws {

namespace {
// Bumped on every post, sent call, timer change and wake; a wait only starts
// when it has not moved since the queue was last looked at.
std::atomic<uint64_t> g_wakeSeq{0};
}  // namespace

TQueue& QueueOf(std::thread::id thread) {
  auto& q = S().queues[thread];
  if (!q) {
    q = std::make_unique<TQueue>();
    q->thread = thread;
  }
  return *q;
}

TQueue& MyQueue() { return QueueOf(std::this_thread::get_id()); }

void WakeQueue(TQueue& q) {
  ++g_wakeSeq;
  q.cv.notify_all();
  if (q.thread == S().backendThread && S().backend) S().backend->Wake();
}

void RemoveWindowTimers(HWND hwnd) {
  for (auto& [tid, q] : S().queues)
    q->timers.erase(std::remove_if(q->timers.begin(), q->timers.end(),
                                   [&](const TTimer& t) { return t.hwnd == hwnd; }),
                    q->timers.end());
}

void PurgeMessagesFor(HWND hwnd) {
  for (auto& [tid, q] : S().queues) {
    for (auto it = q->posted.begin(); it != q->posted.end();) {
      if (it->hwnd != hwnd) {
        ++it;
        continue;
      }
      // A key let go after its window went (Alt+C closing a dialog) is let
      // go all the same: held on in the key state, it would change what
      // every later key means (Backspace read as Alt+Backspace). In queue
      // order, so a press and its release both dropped leave it up.
      UpdateKeyStateFromMessage(*it);
      it = q->posted.erase(it);
    }
    bool any = false;
    for (auto it = q->sent.begin(); it != q->sent.end();) {
      if ((*it)->hwnd == hwnd) {
        (*it)->done = true;
        (*it)->result = 0;
        it = q->sent.erase(it);
        any = true;
      } else {
        ++it;
      }
    }
    if (any)
      for (auto& [tid2, q2] : S().queues) q2->cv.notify_all();
  }
}

namespace {

bool InFilter(UINT msg, UINT fmin, UINT fmax) {
  if (fmin == 0 && fmax == 0) return true;
  return msg >= fmin && msg <= fmax;
}

bool WindowMatches(HWND msgWnd, HWND filter) {
  if (!filter) return true;
  if (msgWnd == filter) return true;
  return msgWnd && ::IsChild(filter, msgWnd);
}

// Runs the calls other threads sent to this thread. Answers whether any ran.
bool ProcessSent() {
  bool any = false;
  for (;;) {
    std::shared_ptr<TSentCall> call;
    {
      Guard g(S().lock);
      TQueue& q = MyQueue();
      if (q.sent.empty()) break;
      call = q.sent.front();
      q.sent.pop_front();
      ++q.inSend;
    }
    any = true;
    LRESULT r = CallProc(call->hwnd, call->msg, call->wParam, call->lParam);
    Guard g(S().lock);
    --MyQueue().inSend;
    call->result = r;
    call->done = true;
    ++g_wakeSeq;
    for (auto& [tid, q] : S().queues) q->cv.notify_all();
  }
  return any;
}

Int64 NextDeadline(TQueue& q) {
  Int64 next = -1;
  for (const TTimer& t : q.timers)
    if (next < 0 || t.due < next) next = t.due;
  Int64 blink = CaretNextBlink(q.thread);
  if (blink >= 0 && (next < 0 || blink < next)) next = blink;
  return next;
}

// Looks for a message; lock not held on entry.
bool Take(MSG* out, HWND filter, UINT fmin, UINT fmax, bool remove) {
  ProcessSent();
  Guard g(S().lock);
  TQueue& q = MyQueue();
  Int64 now = MonotonicMs();
  CaretBlinkIfDue(q.thread, now);
  // Posted messages are taken before the display's input, as a handler
  // posts what has to happen before the next key is read (a focus moved on,
  // a field's error shown); the input keeps its own order.
  for (bool input : {false, true}) {
    for (auto it = q.posted.begin(); it != q.posted.end();) {
      if (it->displayInput != input) {
        ++it;
        continue;
      }
      // A key goes to the focus as of now; input queued before its window
      // was shut off (a modal window came up meanwhile) must not reach it.
      MSG m = *it;
      if (!RouteQueuedMessage(m, q.thread)) {
        UpdateKeyStateFromMessage(*it);
        it = q.posted.erase(it);
        continue;
      }
      // A posted message keeps where it was redirected; a key is routed
      // again each time it is looked at, until it is taken.
      if (!m.displayInput) *it = m;
      if (!InFilter(m.message, fmin, fmax) || (filter && !WindowMatches(m.hwnd, filter))) {
        ++it;
        continue;
      }
      m.displayInput = false;
      *out = m;
      if (remove) {
        q.posted.erase(it);
        UpdateKeyStateFromMessage(*out);
      }
      return true;
    }
  }
  if (q.quit) {
    *out = MSG{};
    out->message = WM_QUIT;
    out->wParam = static_cast<WPARAM>(q.quitCode);
    out->time = GetTickCount();
    if (remove) q.quit = false;
    return true;
  }
  if (InFilter(WM_PAINT, fmin, fmax)) {
    HWND h = FindPaintWindow(q.thread, filter);
    if (h) {
      *out = MSG{};
      out->hwnd = h;
      out->message = WM_PAINT;
      out->time = GetTickCount();
      return true;
    }
  }
  if (InFilter(WM_TIMER, fmin, fmax)) {
    for (TTimer& t : q.timers) {
      if (t.due > now) continue;
      if (filter && !WindowMatches(t.hwnd, filter)) continue;
      *out = MSG{};
      out->hwnd = t.hwnd;
      out->message = WM_TIMER;
      out->wParam = t.id;
      out->lParam = reinterpret_cast<LPARAM>(t.proc);
      out->time = GetTickCount();
      if (remove) t.due = now + t.interval;
      return true;
    }
  }
  return false;
}

void PumpBackend(Int64 timeoutMs) {
  TDisplayBackend* backend = nullptr;
  {
    Guard g(S().lock);
    if (std::this_thread::get_id() == S().backendThread) backend = S().backend.get();
  }
  if (backend) backend->WaitEvents(timeoutMs);
}

// Waits until something may have arrived (or timeoutMs of the clock passed).
void WaitForWork(uint64_t seenSeq, Int64 timeoutMs) {
  bool real = ClockSource().IsReal();
  Int64 slice = timeoutMs;
  if (!real && (slice < 0 || slice > 5)) slice = 5;
  TDisplayBackend* backend = nullptr;
  {
    Guard g(S().lock);
    if (std::this_thread::get_id() == S().backendThread) backend = S().backend.get();
  }
  if (g_wakeSeq.load() != seenSeq) return;
  if (backend) {
    backend->WaitEvents(slice);
    return;
  }
  Guard g(S().lock);
  TQueue& q = MyQueue();
  auto pred = [&] { return g_wakeSeq.load() != seenSeq; };
  if (slice < 0)
    q.cv.wait(g, pred);
  else
    q.cv.wait_for(g, std::chrono::milliseconds(slice), pred);
}

Int64 TimeoutUntilNext() {
  Guard g(S().lock);
  Int64 next = NextDeadline(MyQueue());
  if (next < 0) return -1;
  return std::max<Int64>(0, next - MonotonicMs());
}

}  // namespace
}  // namespace ws

using namespace ws;

bool PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Guard g(S().lock);
  std::thread::id target = std::this_thread::get_id();
  if (hwnd) {
    TWnd* w = W(hwnd);
    if (!w) return false;
    target = w->thread;
  }
  MSG m;
  m.hwnd = hwnd;
  m.message = msg;
  m.wParam = wParam;
  m.lParam = lParam;
  m.time = GetTickCount();
  m.pt = S().cursorPos;
  TQueue& q = QueueOf(target);
  q.posted.push_back(m);
  WakeQueue(q);
  return true;
}

bool PostThreadMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
  return PostMessage(0, msg, wParam, lParam);
}

namespace ws {
LRESULT SendMessageImpl(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  std::shared_ptr<TSentCall> call;
  {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w) return 0;
    if (w->thread == std::this_thread::get_id()) {
      g.unlock();
      return CallProc(hwnd, msg, wParam, lParam);
    }
    call = std::make_shared<TSentCall>();
    call->hwnd = hwnd;
    call->msg = msg;
    call->wParam = wParam;
    call->lParam = lParam;
    TQueue& q = QueueOf(w->thread);
    q.sent.push_back(call);
    WakeQueue(q);
  }
  for (;;) {
    ProcessSent();
    Guard g(S().lock);
    if (call->done) return call->result;
    TQueue& mine = MyQueue();
    if (!mine.sent.empty()) continue;
    // Short slices so that a target that never comes back to its loop is
    // noticed when its window goes.
    mine.cv.wait_for(g, std::chrono::milliseconds(50),
                     [&] { return call->done || !MyQueue().sent.empty(); });
    if (call->done) return call->result;
    if (!W(hwnd)) return 0;
  }
}
}  // namespace ws

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  return SendMessageImpl(hwnd, msg, wParam, lParam);
}

bool InSendMessage() {
  Guard g(S().lock);
  return MyQueue().inSend > 0;
}

namespace {

// Worker threads' Synchronize calls run inside the main thread's message
// loop: the hook wakes that loop, and every retrieval there drains the calls
// first, so a worker never waits on a loop that is asleep.
void WakeMainThreadLoop() {
  Guard g(S().lock);
  WakeQueue(QueueOf(MainThreadID()));
}

void RunSynchronizedCalls() {
  static std::once_flag hooked;
  std::call_once(hooked, [] { SetSynchronizeHook(WakeMainThreadLoop); });
  if (IsMainThread()) CheckSynchronize(0);
}

}  // namespace

bool PeekMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeFlags) {
  RunSynchronizedCalls();
  PumpBackend(0);
  FlushPresents();
  MSG m;
  if (!Take(&m, hwnd, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0)) return false;
  if (msg) *msg = m;
  return true;
}

bool RemoveQueuedMessage(MSG* msg, const std::function<bool(const MSG&)>& match) {
  RunSynchronizedCalls();
  PumpBackend(0);
  ProcessSent();
  Guard g(S().lock);
  TQueue& q = MyQueue();
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    // Looked at with the window it would be taken to now.
    MSG m = *it;
    if (!RouteQueuedMessage(m, q.thread) || !match(m)) continue;
    m.displayInput = false;
    q.posted.erase(it);
    UpdateKeyStateFromMessage(m);
    if (msg) *msg = m;
    return true;
  }
  return false;
}

bool GetMessage(MSG* msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  for (;;) {
    uint64_t seen = g_wakeSeq.load();
    RunSynchronizedCalls();
    PumpBackend(0);
    FlushPresents();
    MSG m;
    if (Take(&m, hwnd, filterMin, filterMax, true)) {
      if (msg) *msg = m;
      return m.message != WM_QUIT;
    }
    WaitForWork(seen, TimeoutUntilNext());
  }
}

bool WaitMessage(Int64 timeoutMs) {
  Int64 start = MonotonicMs();
  for (;;) {
    uint64_t seen = g_wakeSeq.load();
    RunSynchronizedCalls();
    PumpBackend(0);
    // Exposed areas are shown again while the loop sits idle, not at the
    // next message.
    FlushPresents();
    MSG m;
    if (Take(&m, 0, 0, 0, false)) return true;
    Int64 t = TimeoutUntilNext();
    if (timeoutMs >= 0) {
      Int64 left = start + timeoutMs - MonotonicMs();
      if (left <= 0) return false;
      t = t < 0 ? left : std::min(t, left);
    }
    WaitForWork(seen, t);
  }
}

namespace {

bool Down(Integer vk) { return GetKeyState(vk) < 0; }

// The character a key makes on a US keyboard (0: none).
Byte UsLayoutChar(Word vk, bool shift, bool caps) {
  if (vk >= 'A' && vk <= 'Z') return static_cast<Byte>((shift != caps) ? vk : vk + 32);
  if (vk >= '0' && vk <= '9') {
    if (!shift) return static_cast<Byte>(vk);
    static const char kShifted[] = ")!@#$%^&*(";
    return static_cast<Byte>(kShifted[vk - '0']);
  }
  if (vk >= VK_NUMPAD0 && vk <= VK_NUMPAD9) return static_cast<Byte>('0' + vk - VK_NUMPAD0);
  struct {
    Word vk;
    char plain, shifted;
  } static const kOem[] = {
      {VK_OEM_1, ';', ':'},      {VK_OEM_PLUS, '=', '+'},  {VK_OEM_COMMA, ',', '<'},
      {VK_OEM_MINUS, '-', '_'},  {VK_OEM_PERIOD, '.', '>'}, {VK_OEM_2, '/', '?'},
      {VK_OEM_3, '`', '~'},      {VK_OEM_4, '[', '{'},     {VK_OEM_5, '\\', '|'},
      {VK_OEM_6, ']', '}'},      {VK_OEM_7, '\'', '"'},
  };
  for (const auto& k : kOem)
    if (k.vk == vk) return static_cast<Byte>(shift ? k.shifted : k.plain);
  switch (vk) {
    case VK_MULTIPLY: return '*';
    case VK_ADD: return '+';
    case VK_SUBTRACT: return '-';
    case VK_DECIMAL: return '.';
    case VK_DIVIDE: return '/';
    default: return 0;
  }
}

// The character for a key-down; `made` false when the key makes none.
Byte CharForKey(Word vk, Byte displayChar, bool fromDisplay, bool& made) {
  bool shift = Down(VK_SHIFT), ctrl = Down(VK_CONTROL), alt = Down(VK_MENU);
  bool caps = (GetKeyState(VK_CAPITAL) & 1) != 0;
  made = true;
  // Ctrl+Alt is how some displays report AltGr: the display's character counts.
  if (ctrl && alt && displayChar >= 32) return displayChar;
  if (ctrl && alt && fromDisplay) {
    // AltGr on a key the layout gives nothing for: no control character.
    made = false;
    return 0;
  }
  if (ctrl) {
    if (vk >= 'A' && vk <= 'Z') return static_cast<Byte>(vk - 'A' + 1);
    switch (vk) {
      case VK_OEM_4: return 27;
      case VK_OEM_5: return 28;
      case VK_OEM_6: return 29;
      case VK_RETURN: return 10;
      case VK_BACK: return 127;
      case VK_SPACE: return 32;
      default: made = false; return 0;
    }
  }
  switch (vk) {
    case VK_TAB: return 9;
    case VK_RETURN: return 13;
    case VK_BACK: return 8;
    case VK_ESCAPE: return 27;
    case VK_SPACE: return 32;
    default: break;
  }
  if (displayChar) return displayChar;
  if (fromDisplay) {
    made = false;
    return 0;
  }
  Byte c = UsLayoutChar(vk, shift, caps);
  made = c != 0;
  return c;
}

}  // namespace

bool TranslateMessage(const MSG* msg) {
  if (!msg || (msg->message != WM_KEYDOWN && msg->message != WM_SYSKEYDOWN)) return false;
  {
    Guard g(S().lock);
    TQueue& q = MyQueue();
    if (msg->inputSerial && msg->inputSerial == q.consumedKeySerial) return false;
  }
  bool made = false;
  Byte ch = CharForKey(static_cast<Word>(msg->wParam), msg->keyChar, msg->keyCharFromDisplay, made);
  if (!made) return false;
  MSG c = *msg;
  c.message = msg->message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR;
  c.wParam = ch;
  Guard g(S().lock);
  TQueue& q = MyQueue();
  q.posted.push_front(c);
  WakeQueue(q);
  return true;
}

void ConsumeKeyMessage(const MSG* keyDown) {
  if (!keyDown || !keyDown->inputSerial) return;
  Guard g(S().lock);
  TQueue& q = MyQueue();
  q.consumedKeySerial = keyDown->inputSerial;
  q.posted.erase(std::remove_if(q.posted.begin(), q.posted.end(),
                                [&](const MSG& m) {
                                  return (m.message == WM_CHAR || m.message == WM_SYSCHAR) &&
                                         m.inputSerial == keyDown->inputSerial;
                                }),
                 q.posted.end());
}

void ConsumeCurrentKeyMessage() {
  MSG m;
  {
    Guard g(S().lock);
    m.inputSerial = MyQueue().dispatchingKeySerial;
  }
  ConsumeKeyMessage(&m);
}

LRESULT DispatchMessage(const MSG* msg) {
  if (!msg) return 0;
  if (msg->message == WM_TIMER && msg->lParam) {
    TIMERPROC proc = reinterpret_cast<TIMERPROC>(msg->lParam);
    {
      Guard g(S().lock);
      // A timer killed after the message was made is not called.
      bool live = false;
      for (const TTimer& t : MyQueue().timers)
        if (t.hwnd == msg->hwnd && t.id == msg->wParam && t.proc == proc) live = true;
      if (!live) return 0;
    }
    proc(msg->hwnd, WM_TIMER, msg->wParam, GetTickCount());
    return 0;
  }
  if (!msg->hwnd) return 0;
  bool key = msg->message == WM_KEYDOWN || msg->message == WM_SYSKEYDOWN;
  bool release = msg->message == WM_SYSKEYUP;
  DWORD saved = 0;
  bool savedAlone = false;
  if (key || release) {
    Guard g(S().lock);
    TQueue& q = MyQueue();
    saved = q.dispatchingKeySerial;
    savedAlone = q.dispatchingAltAlone;
    if (key) q.dispatchingKeySerial = msg->inputSerial;
    if (release) q.dispatchingAltAlone = msg->altAlone;
  }
  LRESULT r = CallProc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
  if (key || release) {
    Guard g(S().lock);
    MyQueue().dispatchingKeySerial = saved;
    MyQueue().dispatchingAltAlone = savedAlone;
  }
  return r;
}

UINT RegisterWindowMessage(const std::string& name) {
  if (name.empty()) return 0;
  std::string key = name;
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Guard g(S().lock);
  auto it = S().registeredMessages.find(key);
  if (it != S().registeredMessages.end()) return it->second;
  if (S().nextRegistered > WM_REGISTERED_LAST) return 0;
  UINT id = S().nextRegistered++;
  S().registeredMessages[key] = id;
  return id;
}

void PostQuitMessage(Integer exitCode) {
  Guard g(S().lock);
  TQueue& q = MyQueue();
  q.quit = true;
  q.quitCode = exitCode;
  WakeQueue(q);
}

Integer RunModalLoop(HWND hwnd) {
  std::vector<HWND> disabled;
  {
    Guard g(S().lock);
    TWnd* w = W(hwnd);
    if (!w) return 0;
    w->modalEnded = false;
    w->modalCode = 0;
    ++w->modalDepth;
    ++MyQueue().modalDepth;
    HWND o = W(TopLevelOf(hwnd)) ? W(TopLevelOf(hwnd))->owner : 0;
    while (o && W(o)) {
      if (!(W(o)->style & WS_DISABLED)) disabled.push_back(o);
      o = W(o)->owner;
    }
  }
  for (HWND o : disabled) EnableWindow(o, false);
  Integer code = 0;
  for (;;) {
    {
      Guard g(S().lock);
      TWnd* w = W(hwnd);
      if (!w || w->destroying) break;
      if (w->modalEnded) {
        code = w->modalCode;
        break;
      }
    }
    MSG m;
    if (!GetMessage(&m, 0, 0, 0)) {
      PostQuitMessage(static_cast<Integer>(m.wParam));
      break;
    }
    TranslateMessage(&m);
    DispatchMessage(&m);
  }
  {
    Guard g(S().lock);
    --MyQueue().modalDepth;
    if (TWnd* w = W(hwnd)) {
      --w->modalDepth;
      w->modalEnded = false;
    }
  }
  for (auto it = disabled.rbegin(); it != disabled.rend(); ++it) EnableWindow(*it, true);
  return code;
}

void EndModalLoop(HWND hwnd, Integer code) {
  Guard g(S().lock);
  TWnd* w = W(hwnd);
  if (!w) return;
  w->modalEnded = true;
  w->modalCode = code;
  WakeQueue(QueueOf(w->thread));
}

Integer ModalLoopDepth() {
  Guard g(S().lock);
  return MyQueue().modalDepth;
}

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT intervalMs, TIMERPROC proc) {
  Guard g(S().lock);
  std::thread::id thread = std::this_thread::get_id();
  if (hwnd) {
    TWnd* w = W(hwnd);
    if (!w) return 0;
    thread = w->thread;
  }
  TQueue& q = QueueOf(thread);
  if (!hwnd && id == 0) {
    id = ++q.nextTimerId;
  }
  if (intervalMs == 0) intervalMs = 1;
  Int64 due = MonotonicMs() + intervalMs;
  for (TTimer& t : q.timers) {
    if (t.hwnd == hwnd && t.id == id) {
      t.interval = intervalMs;
      t.due = due;
      t.proc = proc;
      WakeQueue(q);
      return id ? id : 1;
    }
  }
  q.timers.push_back(TTimer{hwnd, id, intervalMs, due, proc});
  WakeQueue(q);
  return id ? id : 1;
}

bool KillTimer(HWND hwnd, UINT_PTR id) {
  Guard g(S().lock);
  for (auto& [tid, q] : S().queues) {
    auto it = std::find_if(q->timers.begin(), q->timers.end(),
                           [&](const TTimer& t) { return t.hwnd == hwnd && t.id == id; });
    if (it != q->timers.end()) {
      q->timers.erase(it);
      // A WM_TIMER of it that is already posted is not delivered.
      return true;
    }
  }
  return false;
}
