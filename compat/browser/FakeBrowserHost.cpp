/*
 * Plays a browser host inside the process, with scripted pages and a table of resources in place
 * of a network, on three threads: UI for client callbacks, IO for requests and page for document
 * state. A navigation asks OnBeforeBrowse on the UI thread, gets its response on IO, is committed
 * on the page thread and reports a new script context back on UI. Bridge calls start on the page
 * thread, and their replies return there, matched by number. State that callers read from other
 * threads is kept under mutex_, while bridge_, document_ and pending_ belong to the page thread.
 * Posts go through PostCounted, whose counter lets WaitIdle tell when the whole chain has come to
 * rest.
 */
#include "browser/FakeBrowserHost.h"

#include "browser/BridgeValues.h"

namespace compat::browser {

namespace {
// Picks the error a missing resource reports. The rfind at position 0 is a prefix test, so http
// and https origins both give -105; a scheme that is neither file nor http gives -2.
std::pair<int, std::string> NotFoundError(const std::string& url) {
  std::string origin = OriginOf(url);
  if (origin == "file://") return {-6, "net::ERR_FILE_NOT_FOUND"};
  if (origin.rfind("http", 0) == 0) return {-105, "net::ERR_NAME_NOT_RESOLVED"};
  return {-2, "net::ERR_FAILED"};
}
}  // namespace

// ---- FakeBrowser ----

FakeBrowser::FakeBrowser(FakeBrowserHost* host, int id, bool popup, std::shared_ptr<BrowserClient> client)
    : host_(host), id_(id), popup_(popup), client_(std::move(client)) {}

// Dereferencing the thread is valid because AddBrowser makes browsers only while the host runs,
// and Stop leaves the thread objects in place. Once the host has stopped, the result is false and
// the task is dropped.
bool FakeBrowser::PostPage(std::function<void()> task) { return host_->PostCounted(*host_->page_, std::move(task)); }
bool FakeBrowser::PostUi(std::function<void()> task) { return host_->PostCounted(*host_->ui_, std::move(task)); }

std::string FakeBrowser::GetMainFrameUrl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return url_;
}

// Scripts are dropped, and not recorded, while the document has no bridge.
void FakeBrowser::ExecuteJavaScript(const std::string& script) {
  auto self = shared_from_this();
  PostPage([self, script] {
    if (self->closed_ || !self->bridge_) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->scripts_.push_back(script);
    }
    // Called with the lock released, so the handler may itself use ExecutedScripts, which already
    // lists this script.
    if (self->scriptHandler_) self->scriptHandler_(*self, script);
  });
}

// Takes a reply from the UI thread only. The arguments are copied before posting, so the caller
// may change the message afterwards; true means queued, not that a callback has run.
bool FakeBrowser::SendProcessMessage(ProcessMessagePtr message) {
  if (!message || closed_ || !host_->CurrentlyOn(EThreadId::UI)) return false;
  auto self = shared_from_this();
  ListValue reply = message->arguments;
  return PostPage([self, reply = std::move(reply)] { self->DeliverReply(reply); });
}

// Element 0 is the request number and the rest is what the callback gets: [7, "a"] calls the
// callback of request 7 with ["a"]. An unknown number is ignored.
void FakeBrowser::DeliverReply(const ListValue& reply) {
  if (reply.GetType(0) != EValueType::Int) return;
  auto it = pending_.find(reply.GetInt(0));
  if (it == pending_.end()) return;
  // Taken out of the map before anything else is checked, so a call is answered at most once.
  Pending record = std::move(it->second);
  pending_.erase(it);
  // A number can outlive its document; a callback from an earlier document must not run in the
  // present one.
  if (record.document != document_ || !record.callback || closed_) return;
  ListValue arguments;
  for (size_t i = 1; i < reply.GetSize(); ++i) arguments.Append(PageReplyValue(*reply.Get(i)));
  record.callback(arguments);
}

void FakeBrowser::SendCall(ProcessMessagePtr message) {
  auto self = shared_from_this();
  // As the DevTools host does: answered where it arrives unless an earlier
  // call still waits for the UI thread; the reply reaches the page later.
  if (uiBacklog_ == 0 && client_->AnswerProcessMessageAtOnce(self, *message)) {
    // The client has put its reply into the message's own arguments. It is posted, not delivered
    // here, so the callback does not run inside the call that caused it.
    PostPage([self, message] { self->DeliverReply(message->arguments); });
    return;
  }
  // Stays raised until the client's handler has returned, so a call made while that handler runs
  // also queues behind it and cannot overtake it.
  ++uiBacklog_;
  if (!PostUi([self, message] {
        self->client_->OnProcessMessageReceived(self, message);
        --self->uiBacklog_;
      })) {
    // A refused post never reaches the decrement in the task; left raised, the count would keep
    // later calls from being answered at once.
    --uiBacklog_;
  }
}

void FakeBrowser::LoadUrl(const std::string& url) { Navigate(url); }

// The exchange lets one call through, and none after Stop has set the flag. ReleaseDocument posts
// its context release first, so that is queued for the client ahead of OnBeforeClose.
void FakeBrowser::CloseBrowser(bool /*force*/) {
  if (closed_.exchange(true)) return;
  auto self = shared_from_this();
  PostPage([self] {
    self->ReleaseDocument();
    self->PostUi([self] { self->client_->OnBeforeClose(self); });
  });
}

// Input has no effect on the page; it is kept in order for InputEvents, and dropped once the
// browser is closed.
void FakeBrowser::RecordInput(FakeInputEvent event) {
  if (closed_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  input_.push_back(std::move(event));
}

void FakeBrowser::WasHidden(bool hidden) {
  FakeInputEvent e;
  e.kind = FakeInputEvent::EKind::Hidden;
  e.hidden = hidden;
  RecordInput(e);
}

void FakeBrowser::WasResized() {
  FakeInputEvent e;
  e.kind = FakeInputEvent::EKind::Resized;
  RecordInput(e);
  auto self = shared_from_this();
  PostUi([self] {
    if (self->closed_) return;
    // The size that is painted if the client leaves the rectangle alone; the paint is opaque
    // white.
    Rect rect{0, 0, 800, 600};
    self->client_->GetViewRect(self, rect);
    self->Paint(EPaintElement::View, rect.width, rect.height, 0xFFFFFFFF);
  });
}

void FakeBrowser::SendMouseClickEvent(const MouseEvent& event, EMouseButton button, bool mouseUp, int clickCount) {
  FakeInputEvent e;
  e.kind = FakeInputEvent::EKind::MouseClick;
  e.mouse = event;
  e.button = button;
  e.mouseUp = mouseUp;
  e.clickCount = clickCount;
  RecordInput(e);
}

void FakeBrowser::SendMouseMoveEvent(const MouseEvent& event, bool mouseLeave) {
  FakeInputEvent e;
  e.kind = FakeInputEvent::EKind::MouseMove;
  e.mouse = event;
  e.mouseLeave = mouseLeave;
  RecordInput(e);
}

void FakeBrowser::SendMouseWheelEvent(const MouseEvent& event, int deltaX, int deltaY) {
  FakeInputEvent e;
  e.kind = FakeInputEvent::EKind::MouseWheel;
  e.mouse = event;
  e.deltaX = deltaX;
  e.deltaY = deltaY;
  RecordInput(e);
}

void FakeBrowser::SendKeyEvent(const KeyEvent& event) {
  FakeInputEvent e;
  e.kind = FakeInputEvent::EKind::Key;
  e.key = event;
  RecordInput(e);
}

void FakeBrowser::SendFocusEvent(bool focus) {
  FakeInputEvent e;
  e.kind = FakeInputEvent::EKind::Focus;
  e.focus = focus;
  RecordInput(e);
}

void FakeBrowser::SendCaptureLostEvent() {
  FakeInputEvent e;
  e.kind = FakeInputEvent::EKind::CaptureLost;
  RecordInput(e);
}

void FakeBrowser::DragTargetDragEnter(const DragData& data, const MouseEvent& event, uint32_t allowedOps) {
  FakeInputEvent e;
  e.kind = FakeInputEvent::EKind::DragEnter;
  e.drag = data;
  e.mouse = event;
  e.operations = allowedOps;
  RecordInput(e);
  auto self = shared_from_this();
  // Entering is the one drag-target event passed back to the client; over, leave and drop are just
  // recorded.
  PostUi([self, data, allowedOps] { self->client_->OnDragEnter(self, data, allowedOps); });
}

void FakeBrowser::DragTargetDragOver(const MouseEvent& event, uint32_t allowedOps) {
  FakeInputEvent e;
  e.kind = FakeInputEvent::EKind::DragOver;
  e.mouse = event;
  e.operations = allowedOps;
  RecordInput(e);
}

void FakeBrowser::DragTargetDragLeave() {
  FakeInputEvent e;
  e.kind = FakeInputEvent::EKind::DragLeave;
  RecordInput(e);
}

void FakeBrowser::DragTargetDrop(const MouseEvent& event) {
  FakeInputEvent e;
  e.kind = FakeInputEvent::EKind::Drop;
  e.mouse = event;
  RecordInput(e);
}

// The end point is stored in the event's mouse position and the resulting operation in operations.
void FakeBrowser::DragSourceEndedAt(int x, int y, uint32_t operation) {
  FakeInputEvent e;
  e.kind = FakeInputEvent::EKind::DragSourceEnded;
  e.mouse.x = x;
  e.mouse.y = y;
  e.operations = operation;
  RecordInput(e);
}

void FakeBrowser::DragSourceSystemDragEnded() {
  FakeInputEvent e;
  e.kind = FakeInputEvent::EKind::SystemDragEnded;
  RecordInput(e);
}

// ---- The scripted page ----

void FakeBrowser::PageCall(const std::string& name, ListValue arguments, Callback callback) {
  auto self = shared_from_this();
  PostPage([self, name, arguments = std::move(arguments), callback = std::move(callback)]() mutable {
    // A call without a bridge, or to a name not listed in the host's bridgeFunctions, vanishes:
    // nothing is sent and the callback is not called.
    if (self->closed_ || !self->bridge_ || !self->host_->IsBridgeFunction(name)) return;
    const int32_t number = self->host_->NextRequestNumber();
    // Stored before the message goes out, together with the document that asked, so that
    // DeliverReply can turn down a reply meant for an older one.
    self->pending_[number] = Pending{self->document_, std::move(callback)};
    auto message = ProcessMessage::Create(name);
    // The number goes in at index 0 and the arguments follow: a call with (5, "x") numbered 3 is
    // sent as [3, 5, "x"].
    message->arguments.SetInt(0, number);
    for (const Value& argument : arguments) message->arguments.Append(PageArgumentValue(argument));
    self->SendCall(message);
  });
}

// Takes a number but stores no pending entry, so DeliverReply ignores whatever reply comes.
void FakeBrowser::PageCallWithoutArguments(const std::string& name) {
  auto self = shared_from_this();
  PostPage([self, name] {
    if (self->closed_ || !self->bridge_ || !self->host_->IsBridgeFunction(name)) return;
    auto message = ProcessMessage::Create(name);
    message->arguments.SetInt(0, self->host_->NextRequestNumber());
    self->SendCall(message);
  });
}

void FakeBrowser::Navigate(const std::string& url) {
  auto self = shared_from_this();
  PostUi([self, url] { self->StartLoad(Load{url, FrameInfo{"main", true}, nullptr, "Document"}); });
}

// Loads the last committed URL again by the full route, so OnBeforeBrowse can cancel a reload too.
void FakeBrowser::Reload() { Navigate(GetMainFrameUrl()); }

// Asks the client about the navigation and the resource as for a main frame, but Commit ignores
// the result, so the main document and its bridge stay.
void FakeBrowser::LoadSubframe(const std::string& url) {
  auto self = shared_from_this();
  PostUi([self, url] { self->StartLoad(Load{url, FrameInfo{"sub", false}, nullptr, "Document"}); });
}

// The pop-up shares this browser's client and is listed by the host at once, before the client
// hears of it in OnAfterCreated.
void FakeBrowser::OpenPopup(const std::string& url) {
  if (closed_) return;
  auto popup = host_->AddBrowser(true, client_);
  if (!popup) return;
  PostUi([popup, url] {
    popup->client_->OnAfterCreated(popup);
    popup->StartLoad(Load{url, FrameInfo{"main", true}, nullptr, "Document"});
  });
}

// Goes straight to the IO thread as a subresource: OnBeforeBrowse is not asked and nothing is
// committed. The future gets what the client or the fake network served.
std::future<FakeLoadResult> FakeBrowser::RequestResource(const std::string& url, const std::string& resourceType) {
  auto done = std::make_shared<std::promise<FakeLoadResult>>();
  auto future = done->get_future();
  auto self = shared_from_this();
  Load load{url, FrameInfo{"main", true}, done, resourceType};
  if (!host_->PostCounted(*host_->io_, [self, load] { self->RequestOnIo(load, false); })) {
    // Without this a caller would wait on a future that no task is going to fulfil.
    done->set_value(FakeLoadResult{});
  }
  return future;
}

// Navigations carry no promise, so done may be null. A promise takes one value, so each path
// through StartLoad and RequestOnIo must end here just once.
void FakeBrowser::FinishLoad(const Load& load, FakeLoadResult result) {
  if (load.done) load.done->set_value(std::move(result));
}

// Runs on the UI thread. A cancelled load is listed for CancelledNavigations and never reaches
// OnResourceRequest.
void FakeBrowser::StartLoad(Load load) {
  if (closed_) return FinishLoad(load, {});
  if (client_->OnBeforeBrowse(shared_from_this(), load.frame, load.url, false) == EDecision::Cancel) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      cancelled_.push_back(load.url);
    }
    FakeLoadResult result;
    result.cancelled = true;
    return FinishLoad(load, result);
  }
  auto self = shared_from_this();
  if (!host_->PostCounted(*host_->io_, [self, load] { self->RequestOnIo(load, true); })) FinishLoad(load, {});
}

// Runs on the IO thread, for navigations after StartLoad let them pass and for RequestResource
// directly. The lambdas below fill result by reference, so they must be called before it is moved
// out at the end.
void FakeBrowser::RequestOnIo(Load load, bool navigate) {
  auto self = shared_from_this();
  if (closed_) return FinishLoad(load, {});
  ResourceRequest request;
  request.url = load.url;
  request.method = "GET";
  request.resourceType = load.resourceType;
  request.isNavigation = navigate;
  ResourceResponse response = client_->OnResourceRequest(self, load.frame, request);

  FakeLoadResult result;
  auto serve = [&](int status, std::string mime, std::string body) {
    result.served = true;
    result.status = status;
    result.mimeType = std::move(mime);
    result.body = std::move(body);
    if (navigate) PostPage([self, load, body = result.body] { self->Commit(load, body); });
  };
  // An aborted load is marked cancelled and shows no error page. A navigation that found nothing
  // asks OnLoadError for a page, which is committed under the failed URL; a missing subresource
  // just leaves the result unserved.
  auto fail = [&](bool aborted) {
    if (aborted) result.cancelled = true;
    if (!navigate || aborted) return;
    auto [code, text] = NotFoundError(load.url);
    // The names are captured anew because C++17 does not let a lambda capture structured bindings
    // directly.
    PostUi([self, load, code = code, text = text] {
      std::optional<std::string> page = self->client_->OnLoadError(self, load.frame, code, text, load.url);
      if (page) self->PostPage([self, load, body = *page] { self->Commit(load, body); });
    });
  };

  switch (response.action) {
    case ResourceResponse::EAction::Respond:
      // Built from pointer and length, so zero bytes in the body are kept.
      serve(response.status, response.mimeType,
            std::string(reinterpret_cast<const char*>(response.body.data()), response.body.size()));
      break;
    case ResourceResponse::EAction::Default: {
      auto net = host_->Network(load.url);
      if (net) serve(200, net->mimeType, net->body);
      else fail(false);
      break;
    }
    case ResourceResponse::EAction::Fetch: {
      auto net = host_->Network(load.url);
      FetchedResource fetched;
      if (net) {
        fetched.ok = true;
        fetched.status = 200;
        fetched.statusText = "OK";
        fetched.headers.push_back({"Content-Type", net->mimeType});
        fetched.body = net->body;
      } else {
        fetched.error = NotFoundError(load.url).second;
      }
      // The client sees the fetched resource before the page gets it, and is told of a failure as
      // well, with ok left unset and the error text filled in.
      if (response.onFetched) response.onFetched(fetched);
      if (net) serve(200, net->mimeType, net->body);
      else fail(true);
      break;
    }
    case ResourceResponse::EAction::Cancel: fail(true); break;
  }
  // Comes last, so whoever waits on the future knows that onFetched has already run.
  FinishLoad(load, std::move(result));
}

void FakeBrowser::Commit(const Load& load, std::string body) {
  if (closed_ || !load.frame.isMain) return;
  // The old document goes first: its release is posted ahead of the new context's creation, and
  // its waiting callbacks are dropped before the number moves on.
  ReleaseDocument();
  ++document_;
  const std::string& page = host_->PageUrl();
  // The bridge needs a main page, the host's origin and, if a page URL is set, that very URL with
  // the fragment cut off: "index.html#a" matches "index.html", but "index.html?a" does not.
  bridge_ = !popup_ && OriginOf(load.url) == host_->PageOrigin() &&
            (page.empty() || load.url.substr(0, load.url.find('#')) == page);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    url_ = load.url;
    body_ = std::move(body);
    // A copy of bridge_ for HasBridge, which may be called from other threads.
    hasBridge_ = bridge_;
  }
  if (bridge_) {
    auto self = shared_from_this();
    PostUi([self, frame = load.frame] { self->client_->OnScriptContextCreated(self, frame); });
  }
}

// Does nothing without a bridge, so the client gets one release for each context created. Calls
// still waiting for a reply are dropped without their callbacks being run.
void FakeBrowser::ReleaseDocument() {
  if (!bridge_) return;
  bridge_ = false;
  pending_.clear();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hasBridge_ = false;
  }
  auto self = shared_from_this();
  PostUi([self] { self->client_->OnScriptContextReleased(self, FrameInfo{"main", true}); });
}

void FakeBrowser::Paint(EPaintElement element, int width, int height, uint32_t bgraPixel) {
  // Allows up to 2^26 pixels, which is 256 MiB at four bytes each: 8192 x 8192 just passes. The
  // product is taken in 64 bits so that it cannot overflow before the comparison.
  if (width < 0 || height < 0 || static_cast<int64_t>(width) * height > (int64_t{1} << 26)) return;
  auto pixels = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  // Writes the lowest byte first, which gives BGRA order: 0xFF112233 becomes 33 22 11 FF.
  for (size_t i = 0; i < pixels->size(); i += 4) {
    (*pixels)[i] = static_cast<uint8_t>(bgraPixel);
    (*pixels)[i + 1] = static_cast<uint8_t>(bgraPixel >> 8);
    (*pixels)[i + 2] = static_cast<uint8_t>(bgraPixel >> 16);
    (*pixels)[i + 3] = static_cast<uint8_t>(bgraPixel >> 24);
  }
  auto self = shared_from_this();
  // The task shares ownership of the pixels, so they live until OnPaint has returned.
  PostUi([self, element, width, height, pixels] {
    if (self->closed_) return;
    self->client_->OnPaint(self, element, {Rect{0, 0, width, height}}, pixels->data(), width, height);
  });
}

void FakeBrowser::ShowPopupWidget(bool show, const Rect& rect) {
  auto self = shared_from_this();
  PostUi([self, show, rect] {
    if (self->closed_) return;
    self->client_->OnPopupShow(self, show);
    // Hiding sends no size, so rect matters only when show is true.
    if (show) self->client_->OnPopupSize(self, rect);
  });
}

void FakeBrowser::ChangeCursor(ECursorType cursor) {
  auto self = shared_from_this();
  PostUi([self, cursor] {
    if (!self->closed_) self->client_->OnCursorChange(self, cursor);
  });
}

// The future holds StartDragging's answer, or false if the browser has closed or the host no
// longer takes tasks.
std::future<bool> FakeBrowser::BeginDrag(const DragData& data, uint32_t allowedOps, int x, int y) {
  auto done = std::make_shared<std::promise<bool>>();
  auto future = done->get_future();
  auto self = shared_from_this();
  if (!PostUi([self, data, allowedOps, x, y, done] {
        done->set_value(!self->closed_ && self->client_->StartDragging(self, data, allowedOps, x, y));
      })) {
    done->set_value(false);
  }
  return future;
}

void FakeBrowser::SetScriptHandler(ScriptHandler handler) {
  auto self = shared_from_this();
  // Set on the page thread, where ExecuteJavaScript's task reads it, so the handler needs no lock.
  PostPage([self, handler = std::move(handler)]() mutable { self->scriptHandler_ = std::move(handler); });
}

std::vector<std::string> FakeBrowser::ExecutedScripts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return scripts_;
}

std::vector<FakeInputEvent> FakeBrowser::InputEvents() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return input_;
}

std::string FakeBrowser::DocumentBody() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return body_;
}

bool FakeBrowser::HasBridge() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hasBridge_;
}

bool FakeBrowser::IsClosed() const { return closed_; }

std::vector<std::string> FakeBrowser::CancelledNavigations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

// ---- FakeBrowserHost ----

FakeBrowserHost::FakeBrowserHost() = default;

FakeBrowserHost::~FakeBrowserHost() { Stop(); }

bool FakeBrowserHost::Start(const HostSettings& settings, std::shared_ptr<HostHandler> handler, std::string* error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) {
      if (error) *error = "the host is already running";
      return false;
    }
    if (!failNextStart_.empty()) {
      if (error) *error = failNextStart_;
      // The arranged failure is used up, so the next Start goes ahead.
      failNextStart_.clear();
      return false;
    }
  }
  settings_ = settings;
  // Commit compares this with OriginOf of the loaded URL, so a full URL given as the origin is cut
  // down to one; a value that yields no origin is kept as it is.
  if (!OriginOf(settings_.pageOrigin).empty()) settings_.pageOrigin = OriginOf(settings_.pageOrigin);
  bridgeNames_ = std::set<std::string>(settings.bridgeFunctions.begin(), settings.bridgeFunctions.end());
  nextRequest_ = 0;
  ui_ = std::make_unique<TaskThread>("fake-ui");
  io_ = std::make_unique<TaskThread>("fake-io");
  page_ = std::make_unique<TaskThread>("fake-page");
  ui_->Start();
  io_->Start();
  page_->Start();
  // Set once the threads exist and run, since it opens the way to them; the post below would be
  // refused if it came earlier.
  running_ = true;
  if (handler) PostCounted(*ui_, [handler] { handler->OnContextInitialized(); });
  return true;
}

void FakeBrowserHost::Stop() {
  // The host's threads cannot join themselves.
  if (CurrentlyOn(EThreadId::UI) || CurrentlyOn(EThreadId::IO) || (page_ && page_->IsCurrent())) return;
  // Of several callers one goes on. From here PostCounted refuses new tasks, so the threads can be
  // stopped one after another while the last tasks finish.
  if (!running_.exchange(false)) return;
  std::map<int, std::shared_ptr<FakeBrowser>> browsers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Moved out so that mutex_ is free while the threads stop: a task still running may need it,
    // for instance in Network.
    browsers.swap(browsers_);
  }
  for (auto& [id, browser] : browsers) browser->closed_ = true;
  page_->Stop();
  io_->Stop();
  ui_->Stop();
  // Wakes WaitForBrowser, which gives up once the host is not running.
  changed_.notify_all();
}

bool FakeBrowserHost::IsRunning() const { return running_; }

bool FakeBrowserHost::PostCounted(TaskThread& thread, std::function<void()> task) {
  if (!running_) return false;
  // Raised before the task is queued, so a task can never run without WaitIdle being able to see
  // that it was posted.
  ++posted_;
  return thread.Post(std::move(task));
}

bool FakeBrowserHost::PostTask(EThreadId thread, std::function<void()> task) {
  if (!running_) return false;
  return PostCounted(thread == EThreadId::UI ? *ui_ : *io_, std::move(task));
}

bool FakeBrowserHost::CurrentlyOn(EThreadId thread) const {
  const TaskThread* t = thread == EThreadId::UI ? ui_.get() : io_.get();
  return t && t->IsCurrent();
}

std::shared_ptr<FakeBrowser> FakeBrowserHost::AddBrowser(bool popup, std::shared_ptr<BrowserClient> client) {
  if (!running_ || !client) return nullptr;
  std::shared_ptr<FakeBrowser> browser;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    browser = std::make_shared<FakeBrowser>(this, nextBrowserId_++, popup, std::move(client));
    // Listed before OnAfterCreated has run, so WaitForBrowser can return a browser that the client
    // has not heard of yet.
    browsers_[browser->GetIdentifier()] = browser;
  }
  changed_.notify_all();
  return browser;
}

bool FakeBrowserHost::CreateBrowser(const std::string& url, const BrowserSettings& /*settings*/,
                                    std::shared_ptr<BrowserClient> client) {
  auto browser = AddBrowser(false, std::move(client));
  if (!browser) return false;
  return PostCounted(*ui_, [browser, url] {
    browser->client_->OnAfterCreated(browser);
    browser->StartLoad(FakeBrowser::Load{url, FrameInfo{"main", true}, nullptr, "Document"});
  });
}

void FakeBrowserHost::FailNextStart(std::string reason) {
  std::lock_guard<std::mutex> lock(mutex_);
  failNextStart_ = std::move(reason);
}

// The lookup is by the exact string, query and fragment included; setting a URL again replaces its
// entry.
void FakeBrowserHost::SetNetworkResource(const std::string& url, std::string mimeType, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  network_[url] = NetworkEntry{std::move(mimeType), std::move(body)};
}

std::optional<FakeBrowserHost::NetworkEntry> FakeBrowserHost::Network(const std::string& url) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = network_.find(url);
  if (it == network_.end()) return std::nullopt;
  return it->second;
}

// Reads without a lock because the set is filled in Start before the threads begin.
bool FakeBrowserHost::IsBridgeFunction(const std::string& name) const { return bridgeNames_.count(name) != 0; }

// Returns null on timeout, and at once if the host is not running and has no such browser.
std::shared_ptr<FakeBrowser> FakeBrowserHost::WaitForBrowser(int id, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return browsers_.count(id) != 0 || !running_; });
  auto it = browsers_.find(id);
  return it == browsers_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<FakeBrowser>> FakeBrowserHost::Browsers() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::shared_ptr<FakeBrowser>> out;
  for (const auto& [id, browser] : browsers_) out.push_back(browser);
  return out;
}

// Puts a barrier in each thread's queue and waits for all three; if the counter has not moved
// meanwhile, no task posted another and the host is idle. A navigation that hops from UI to IO to
// page raises the counter and so forces another round. Called on one of the host's own threads it
// would block its own barrier until the deadline.
bool FakeBrowserHost::WaitIdle(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running_) {
    const uint64_t before = posted_;
    // Shared with the tasks, since a timeout returns from here while some barriers are still
    // queued.
    auto barriers = std::make_shared<std::array<std::promise<void>, 3>>();
    TaskThread* threads[] = {page_.get(), ui_.get(), io_.get()};
    for (size_t i = 0; i < 3; ++i) {
      // Posted past PostCounted on purpose: counted barriers would change the counter in every
      // round, and the loop would not settle.
      if (!threads[i]->Post([barriers, i] { (*barriers)[i].set_value(); })) return false;
    }
    for (auto& barrier : *barriers) {
      if (barrier.get_future().wait_until(deadline) != std::future_status::ready) return false;
    }
    if (posted_ == before) return true;
  }
  return false;
}

}  // namespace compat::browser
