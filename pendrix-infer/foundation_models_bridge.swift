// The thin Swift side of pendrix-infer's binding to the system's on-device model framework: it does
// only what model.h needs of the framework and exports it as the C functions of
// foundation_models_bridge.h. Everything that is the program's own (the request, the lines, the
// codes) stays in C++.
//
// The same source compiles against Apple's framework on a Mac and against the tests' stand-in
// module on Linux, so it names nothing of either platform: no conditional compilation, no C library
// module, no Foundation.
import Dispatch
import FoundationModels
import PendrixInferBridgeC

// A Swift program with an async entry point serves the main actor and the main dispatch queue from
// its main thread, and a framework may rely on that (main-actor state, results handed over on the
// main queue). The C++ program gives it the same: its main thread comes here while the command runs
// on another, unless it has CoreFoundation's run loop to run instead (foundation_models_model.cc).
// dispatchMain() hands the main queue to libdispatch's own threads for good and ends the calling
// thread (on Linux it keeps it parked, so that the process does not look finished).
@_cdecl("px_fm_serve_main_queue")
public func pxFmServeMainQueue() -> Never {
  dispatchMain()
}

@_cdecl("px_fm_availability")
public func pxFmAvailability() -> PxFmAvailability {
  switch SystemLanguageModel.default.availability {
  case .available:
    return .available
  case .unavailable(let reason):
    switch reason {
    case .deviceNotEligible: return .deviceNotEligible
    case .appleIntelligenceNotEnabled: return .appleIntelligenceNotEnabled
    case .modelNotReady: return .modelNotReady
    @unknown default: return .other
    }
  }
}

@_cdecl("px_fm_context_size")
public func pxFmContextSize() -> Int64 {
  return Int64(SystemLanguageModel.default.contextSize)
}

// Text arrives as bytes and a count and is copied once, into the String; NUL is kept.
private func text(_ bytes: UnsafePointer<UInt8>?, _ length: Int) -> String {
  guard let bytes, length > 0 else { return "" }
  return String(decoding: UnsafeBufferPointer(start: bytes, count: length), as: UTF8.self)
}

@_cdecl("px_fm_session_create")
public func pxFmSessionCreate(_ instructions: UnsafePointer<UInt8>?, _ length: Int) -> OpaquePointer {
  let session = LanguageModelSession(model: .default, tools: [], instructions: text(instructions, length))
  return OpaquePointer(Unmanaged.passRetained(session).toOpaque())
}

@_cdecl("px_fm_session_release")
public func pxFmSessionRelease(_ session: OpaquePointer) {
  Unmanaged<LanguageModelSession>.fromOpaque(UnsafeRawPointer(session)).release()
}

// One element as the reading task hands it to the waiting C thread.
private enum Element {
  case snapshot(String)
  case end
  case modelError(PxFmErrorCase)
  case otherFailure
}

// Cast first, then switch on the cast value: the framework's other failure types (and a model error
// of a case this bridge does not name) are all "not one of ours".
private func element(for error: any Error) -> Element {
  guard let modelError = error as? LanguageModelError else { return .otherFailure }
  switch modelError {
  case .contextSizeExceeded: return .modelError(.contextSizeExceeded)
  case .rateLimited: return .modelError(.rateLimited)
  case .guardrailViolation: return .modelError(.guardrailViolation)
  case .refusal: return .modelError(.refusal)
  case .unsupportedLanguageOrLocale: return .modelError(.unsupportedLanguageOrLocale)
  case .unsupportedCapability, .unsupportedTranscriptContent, .unsupportedGenerationGuide, .timeout:
    return .modelError(.other)
  @unknown default: return .modelError(.other)
  }
}

// Runs the jobs of the task that reads a stream on the C thread that waits for its elements, so
// handing an element over costs no switch between threads. The C thread runs jobs only while it
// waits; a job that arrives meanwhile waits in the queue for it.
private final class WaitingThreadExecutor: TaskExecutor, @unchecked Sendable {
  private let lock = DispatchSemaphore(value: 1)
  private var jobs: [UnownedJob] = []
  // One signal per job queued and per element delivered; a spare one only costs a turn of run().
  let wake = DispatchSemaphore(value: 0)

  func enqueue(_ job: UnownedJob) {
    lock.wait()
    jobs.append(job)
    lock.signal()
    wake.signal()
  }

  /// Runs the queued jobs on the calling thread, waiting for more, until done() says so.
  func run(until done: () -> Bool) {
    while !done() {
      wake.wait()
      lock.wait()
      let ready = jobs
      jobs.removeAll(keepingCapacity: true)
      lock.signal()
      for job in ready { job.runSynchronously(on: asUnownedTaskExecutor()) }
    }
  }
}

// What the C side holds for a stream. The reading task writes `delivered` (or `finished`) and then
// signals the executor's semaphore; the C thread reads them only after waiting on it, and asks for
// the next element only after that: the semaphore orders every access, so no lock is needed.
private final class StreamHandle: @unchecked Sendable {
  let session: LanguageModelSession
  let demands: AsyncStream<Void>.Continuation
  let executor = WaitingThreadExecutor()
  var delivered: Element?
  var finished = false
  var task: Task<Void, Never>?

  init(session: LanguageModelSession, demands: AsyncStream<Void>.Continuation) {
    self.session = session
    self.demands = demands
  }

  func deliver(_ element: Element) {
    delivered = element
    executor.wake.signal()
  }

  func finish() {
    finished = true
    executor.wake.signal()
  }
}

@_cdecl("px_fm_stream_start")
public func pxFmStreamStart(_ session: OpaquePointer, _ prompt: UnsafePointer<UInt8>?, _ length: Int,
                            _ maximumResponseTokens: UnsafePointer<Int64>?) -> OpaquePointer {
  let session = Unmanaged<LanguageModelSession>.fromOpaque(UnsafeRawPointer(session)).takeUnretainedValue()
  // Swift's Int is 64 bits on both architectures: the value passes unchanged, with no range check.
  let options = GenerationOptions(samplingMode: nil, temperature: nil,
                                  maximumResponseTokens: maximumResponseTokens.map { Int($0.pointee) })
  let stream = session.streamResponse(to: text(prompt, length), options: options)
  let (demands, demand) = AsyncStream<Void>.makeStream(bufferingPolicy: .unbounded)
  let handle = StreamHandle(session: session, demands: demand)
  // One task reads the stream and hands over one element per demand: the framework is asked for
  // the next element only after the C side has taken the previous one (and written its line).
  handle.task = Task(executorPreference: handle.executor) {
    defer { handle.finish() }
    var asked = demands.makeAsyncIterator()
    guard await asked.next() != nil else { return }
    do {
      for try await snapshot in stream {
        handle.deliver(.snapshot(snapshot.content))
        guard await asked.next() != nil else { return }
      }
      handle.deliver(.end)
    } catch {
      handle.deliver(element(for: error))
    }
  }
  return OpaquePointer(Unmanaged.passRetained(handle).toOpaque())
}

@_cdecl("px_fm_stream_next")
public func pxFmStreamNext(_ stream: OpaquePointer, _ sink: PxFmTextSink,
                           _ context: UnsafeMutableRawPointer?,
                           _ errorCase: UnsafeMutablePointer<PxFmErrorCase>) -> PxFmElement {
  let handle = Unmanaged<StreamHandle>.fromOpaque(UnsafeRawPointer(stream)).takeUnretainedValue()
  handle.demands.yield()
  // A plain C thread, not one of Swift's: it may block, and runs the task's jobs while it waits.
  handle.executor.run(until: { handle.delivered != nil || handle.finished })
  let element = handle.delivered ?? .otherFailure
  handle.delivered = nil
  switch element {
  case .snapshot(var content):
    // A String's UTF-8 is always valid, which the C side relies on (it checks none of it).
    content.withUTF8 { sink(context, $0.baseAddress, $0.count) }
    return .snapshot
  case .end:
    return .end
  case .modelError(let code):
    errorCase.pointee = code
    return .modelError
  case .otherFailure:
    return .otherFailure
  }
}

@_cdecl("px_fm_stream_release")
public func pxFmStreamRelease(_ stream: OpaquePointer) {
  let unmanaged = Unmanaged<StreamHandle>.fromOpaque(UnsafeRawPointer(stream))
  let handle = unmanaged.takeUnretainedValue()
  // The C side asks for an element only after it has taken the previous one, so the reading task is
  // parked waiting for the next demand here, not inside the framework's next(): ending the demands
  // makes it return, and with it the framework's stream and its iterator are released, which is how
  // the framework learns to stop generating. (The task is cancelled as well, for a framework that
  // looks at that while its stream is taken down.) Its last jobs, that release among them, run
  // on this thread while it waits.
  handle.demands.finish()
  handle.task?.cancel()
  handle.executor.run(until: { handle.finished })
  unmanaged.release()
}
