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

// The model a C handle names; NULL is the default one.
private func model(_ handle: OpaquePointer?) -> SystemLanguageModel {
  guard let handle else { return .default }
  return Unmanaged<SystemLanguageModel>.fromOpaque(UnsafeRawPointer(handle)).takeUnretainedValue()
}

@_cdecl("px_fm_context_size")
public func pxFmContextSize(_ handle: OpaquePointer?) -> Int64 {
  return Int64(model(handle).contextSize)
}

@_cdecl("px_fm_model_create")
public func pxFmModelCreate(_ useCase: PxFmUseCase, _ guardrails: PxFmGuardrails) -> OpaquePointer {
  let made = SystemLanguageModel(useCase: useCase == .contentTagging ? .contentTagging : .general,
                                 guardrails: guardrails == .permissiveContentTransformations
                                   ? .permissiveContentTransformations : .default)
  return OpaquePointer(Unmanaged.passRetained(made).toOpaque())
}

@_cdecl("px_fm_model_release")
public func pxFmModelRelease(_ handle: OpaquePointer) {
  Unmanaged<SystemLanguageModel>.fromOpaque(UnsafeRawPointer(handle)).release()
}

// Text arrives as bytes and a count and is copied once, into the String; NUL is kept.
private func text(_ bytes: UnsafePointer<UInt8>?, _ length: Int) -> String {
  guard let bytes, length > 0 else { return "" }
  return String(decoding: UnsafeBufferPointer(start: bytes, count: length), as: UTF8.self)
}

// One text segment, as every entry here holds.
private func segments(_ content: String) -> [Transcript.Segment] {
  [.text(Transcript.TextSegment(content: content))]
}

// The framework's transcript entries of the C side's, in order.
private func transcriptEntries(_ entries: UnsafePointer<PxFmEntry>?, _ count: Int) -> [Transcript.Entry] {
  UnsafeBufferPointer(start: entries, count: entries == nil ? 0 : count).map { entry in
    let content = text(entry.text, entry.length)
    switch entry.kind {
    case .instructions: return .instructions(Transcript.Instructions(segments: segments(content), toolDefinitions: []))
    case .prompt: return .prompt(Transcript.Prompt(segments: segments(content)))
    case .response: return .response(Transcript.Response(assetIDs: [], segments: segments(content)))
    }
  }
}

@_cdecl("px_fm_session_create")
public func pxFmSessionCreate(_ handle: OpaquePointer?, _ instructions: UnsafePointer<UInt8>?, _ length: Int,
                              _ history: UnsafePointer<PxFmEntry>?, _ historyCount: Int) -> OpaquePointer {
  let model = model(handle)
  let session: LanguageModelSession
  if historyCount == 0 {
    session = LanguageModelSession(model: model, tools: [], instructions: text(instructions, length))
  } else {
    // The instructions come first, then the earlier turns; the next prompt is asked after them.
    let first = Transcript.Entry.instructions(
      Transcript.Instructions(segments: segments(text(instructions, length)), toolDefinitions: []))
    session = LanguageModelSession(
      model: model, tools: [], transcript: Transcript(entries: [first] + transcriptEntries(history, historyCount)))
  }
  return OpaquePointer(Unmanaged.passRetained(session).toOpaque())
}

@_cdecl("px_fm_session_release")
public func pxFmSessionRelease(_ session: OpaquePointer) {
  Unmanaged<LanguageModelSession>.fromOpaque(UnsafeRawPointer(session)).release()
}

// One element as the reading task hands it to the waiting C thread.
private enum Element {
  case snapshot(String, PxFmUsage)
  case end
  case modelError(PxFmFailure)
  case otherFailure
}

// The model error of a failure, nil for one of any other type. Cast first, then switch on the cast
// value: the framework's other failure types (and a model error of a case this bridge does not
// name) are all "not one of ours".
private func modelFailure(_ error: any Error) -> PxFmFailure? {
  guard let modelError = error as? LanguageModelError else { return nil }
  func failure(_ errorCase: PxFmErrorCase) -> PxFmFailure {
    PxFmFailure(errorCase: errorCase, contextSize: 0, tokenCount: 0)
  }
  switch modelError {
  case .contextSizeExceeded(let exceeded):
    // Swift's Int is 64 bits on both architectures: the figures pass unchanged.
    return PxFmFailure(errorCase: .contextSizeExceeded, contextSize: Int64(exceeded.contextSize),
                       tokenCount: Int64(exceeded.tokenCount))
  case .rateLimited: return failure(.rateLimited)
  case .guardrailViolation: return failure(.guardrailViolation)
  case .refusal: return failure(.refusal)
  case .unsupportedLanguageOrLocale: return failure(.unsupportedLanguageOrLocale)
  case .unsupportedCapability, .unsupportedTranscriptContent, .unsupportedGenerationGuide, .timeout:
    return failure(.other)
  @unknown default: return failure(.other)
  }
}

private func element(for error: any Error) -> Element {
  modelFailure(error).map { .modelError($0) } ?? .otherFailure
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

// One call into the framework that the C thread waits for, running the call's jobs itself meanwhile
// as it does for a stream. The task writes `result` and then signals; the C thread reads it only
// after waiting.
private final class Waiting<T: Sendable>: @unchecked Sendable {
  let executor = WaitingThreadExecutor()
  var result: Result<T, any Error>?
}

private func waitFor<T: Sendable>(_ call: @escaping @Sendable () async throws -> T) -> Result<T, any Error> {
  let waiting = Waiting<T>()
  _ = Task(executorPreference: waiting.executor) {
    do {
      waiting.result = .success(try await call())
    } catch {
      waiting.result = .failure(error)
    }
    waiting.executor.wake.signal()
  }
  waiting.executor.run(until: { waiting.result != nil })
  return waiting.result ?? .failure(CancellationError())
}

// A count's outcome as the C side takes it.
private func counted(_ result: Result<Int, any Error>, _ count: UnsafeMutablePointer<Int64>,
                     _ failure: UnsafeMutablePointer<PxFmFailure>) -> PxFmCountOutcome {
  switch result {
  case .success(let n):
    count.pointee = Int64(n)
    return .done
  case .failure(let error):
    guard let modelError = modelFailure(error) else { return .otherFailure }
    failure.pointee = modelError
    return .modelError
  }
}

@_cdecl("px_fm_count_prompt")
public func pxFmCountPrompt(_ handle: OpaquePointer?, _ bytes: UnsafePointer<UInt8>?, _ length: Int,
                            _ count: UnsafeMutablePointer<Int64>,
                            _ failure: UnsafeMutablePointer<PxFmFailure>) -> PxFmCountOutcome {
  let model = model(handle)
  let prompt = text(bytes, length)
  return counted(waitFor { try await model.tokenCount(for: prompt) }, count, failure)
}

@_cdecl("px_fm_count_instructions")
public func pxFmCountInstructions(_ handle: OpaquePointer?, _ bytes: UnsafePointer<UInt8>?, _ length: Int,
                                  _ count: UnsafeMutablePointer<Int64>,
                                  _ failure: UnsafeMutablePointer<PxFmFailure>) -> PxFmCountOutcome {
  let model = model(handle)
  let instructions = text(bytes, length)
  return counted(waitFor { try await model.tokenCount(for: Instructions(instructions)) }, count, failure)
}

@_cdecl("px_fm_count_schema")
public func pxFmCountSchema(_ handle: OpaquePointer?, _ schema: OpaquePointer,
                            _ count: UnsafeMutablePointer<Int64>,
                            _ failure: UnsafeMutablePointer<PxFmFailure>) -> PxFmCountOutcome {
  let model = model(handle)
  let schema = Unmanaged<SchemaHandle>.fromOpaque(UnsafeRawPointer(schema)).takeUnretainedValue().schema
  return counted(waitFor { try await model.tokenCount(for: schema) }, count, failure)
}

@_cdecl("px_fm_count_transcript")
public func pxFmCountTranscript(_ handle: OpaquePointer?, _ entries: UnsafePointer<PxFmEntry>?, _ entryCount: Int,
                                _ count: UnsafeMutablePointer<Int64>,
                                _ failure: UnsafeMutablePointer<PxFmFailure>) -> PxFmCountOutcome {
  let model = model(handle)
  let transcript = transcriptEntries(entries, entryCount)
  return counted(waitFor { try await model.tokenCount(for: transcript) }, count, failure)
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

// A text that may be absent, copied once into a String.
private func text(_ given: PxFmText) -> String? {
  given.present ? text(given.bytes, given.length) : nil
}

// What the C side holds for a schema: the framework's, which is a value.
private final class SchemaHandle {
  let schema: GenerationSchema

  init(_ schema: GenerationSchema) { self.schema = schema }
}

// Builds the framework's schema from the flat tree in one pass, each node after the nodes it holds.
// The tree gives every named node once (the framework takes a name met twice for two types), so a
// node is used as it is wherever it is held. Indices out of range or out of order, which the C++
// side never gives, are a refusal, not a trap.
private func schema(from tree: PxFmSchemaTree) -> (GenerationSchema?, PxFmSchemaError) {
  let nodes = UnsafeBufferPointer(start: tree.nodes, count: tree.nodeCount)
  let properties = UnsafeBufferPointer(start: tree.properties, count: tree.propertyCount)
  let choices = UnsafeBufferPointer(start: tree.choices, count: tree.choiceCount)
  let strings = UnsafeBufferPointer(start: tree.strings, count: tree.stringCount)
  let dependencies = UnsafeBufferPointer(start: tree.dependencies, count: tree.dependencyCount)
  func within(_ first: Int, _ count: Int, _ total: Int) -> Bool { first <= total && count <= total - first }

  // Node i holds only nodes before it, and its ranges lie within the tree.
  func isSound(_ i: Int) -> Bool {
    let node = nodes[i]
    switch node.kind {
    case .object:
      return within(node.first, node.count, properties.count)
        && properties[node.first..<node.first + node.count].allSatisfy { $0.node < i }
    case .anyOf:
      return within(node.first, node.count, choices.count)
        && choices[node.first..<node.first + node.count].allSatisfy { $0 < i }
    case .array:
      return node.first < i
    case .stringChoice:
      return within(node.first, node.count, strings.count)
    case .string, .integer, .number, .boolean, .reference:
      return true
    }
  }
  guard tree.root < nodes.count, dependencies.allSatisfy({ $0 < nodes.count }),
        nodes.indices.allSatisfy(isSound) else { return (nil, .other) }

  var built: [DynamicGenerationSchema] = []
  built.reserveCapacity(nodes.count)
  for node in nodes {
    let name = text(node.name) ?? ""
    let description = text(node.description)
    switch node.kind {
    case .object:
      let members = properties[node.first..<node.first + node.count].map { property in
        DynamicGenerationSchema.Property(name: text(property.name) ?? "", description: text(property.description),
                                         schema: built[property.node], isOptional: property.optional)
      }
      built.append(DynamicGenerationSchema(name: name, description: description, properties: members))
    case .array:
      built.append(DynamicGenerationSchema(arrayOf: built[node.first],
                                           minimumElements: node.hasMinimum ? Int(node.minimum) : nil,
                                           maximumElements: node.hasMaximum ? Int(node.maximum) : nil))
    case .anyOf:
      let options = choices[node.first..<node.first + node.count].map { built[$0] }
      built.append(DynamicGenerationSchema(name: name, description: description, anyOf: options))
    case .stringChoice:
      let options = strings[node.first..<node.first + node.count].map { text($0) ?? "" }
      built.append(DynamicGenerationSchema(name: name, description: description, anyOf: options))
    case .string:
      var guides: [GenerationGuide<String>] = []
      if let constant = text(node.constant) { guides.append(.constant(constant)) }
      if let pattern = text(node.pattern) {
        guard let regex = try? Regex(pattern) else { return (nil, .pattern) }
        // What a JSON Schema pattern means: \d, \w and \b of ASCII only, matched scalar by scalar,
        // as a caller's own validator reads it (Swift's are Unicode's and grapheme clusters').
        guides.append(.pattern(regex.asciiOnlyDigits().asciiOnlyWordCharacters().wordBoundaryKind(.simple)
          .matchingSemantics(.unicodeScalar)))
      }
      built.append(DynamicGenerationSchema(type: String.self, guides: guides))
    case .integer:
      // Each bound a guide of its own: a range of a minimum above its maximum would trap.
      var guides: [GenerationGuide<Int>] = []
      if node.hasMinimum { guides.append(.minimum(Int(node.minimum))) }
      if node.hasMaximum { guides.append(.maximum(Int(node.maximum))) }
      built.append(DynamicGenerationSchema(type: Int.self, guides: guides))
    case .number:
      var guides: [GenerationGuide<Double>] = []
      if node.hasMinimum { guides.append(.minimum(node.numberMinimum)) }
      if node.hasMaximum { guides.append(.maximum(node.numberMaximum)) }
      built.append(DynamicGenerationSchema(type: Double.self, guides: guides))
    case .boolean:
      built.append(DynamicGenerationSchema(type: Bool.self))
    case .reference:
      built.append(DynamicGenerationSchema(referenceTo: name))
    }
  }

  do {
    return (try GenerationSchema(root: built[tree.root], dependencies: dependencies.map { built[$0] }), .none)
  } catch {
    // Cast first, then switch on the cast value, as for the stream's errors.
    guard let schemaError = error as? GenerationSchema.SchemaError else { return (nil, .other) }
    switch schemaError {
    case .duplicateType: return (nil, .duplicateType)
    case .duplicateProperty: return (nil, .duplicateProperty)
    case .emptyTypeChoices: return (nil, .emptyTypeChoices)
    case .undefinedReferences: return (nil, .undefinedReferences)
    @unknown default: return (nil, .other)
    }
  }
}

@_cdecl("px_fm_schema_create")
public func pxFmSchemaCreate(_ tree: UnsafePointer<PxFmSchemaTree>,
                             _ error: UnsafeMutablePointer<PxFmSchemaError>) -> OpaquePointer? {
  let (made, failure) = schema(from: tree.pointee)
  error.pointee = failure
  guard let made else { return nil }
  return OpaquePointer(Unmanaged.passRetained(SchemaHandle(made)).toOpaque())
}

@_cdecl("px_fm_schema_release")
public func pxFmSchemaRelease(_ schema: OpaquePointer) {
  Unmanaged<SchemaHandle>.fromOpaque(UnsafeRawPointer(schema)).release()
}

// The framework's options; what the C side leaves out is left to the framework.
private func generationOptions(_ options: PxFmOptions?) -> GenerationOptions {
  guard let options else { return GenerationOptions() }
  let seed = options.hasSeed ? options.seed : nil
  var sampling: GenerationOptions.SamplingMode?
  switch options.sampling {
  case .default: sampling = nil
  case .greedy: sampling = .greedy
  // Swift's Int is 64 bits on both architectures: the values pass unchanged.
  case .topK: sampling = .random(top: Int(options.topK), seed: seed)
  case .topP: sampling = .random(probabilityThreshold: options.topP, seed: seed)
  }
  return GenerationOptions(samplingMode: sampling, temperature: options.hasTemperature ? options.temperature : nil,
                           maximumResponseTokens: options.hasMaximumResponseTokens
                             ? Int(options.maximumResponseTokens) : nil)
}

// What a snapshot says the response has cost so far.
private func usage(_ usage: LanguageModelSession.Usage) -> PxFmUsage {
  PxFmUsage(inputTokens: Int64(usage.input.totalTokenCount), outputTokens: Int64(usage.output.totalTokenCount))
}

// One task reads the stream and hands over one element per demand, its text as text(snapshot): the
// framework is asked for the next element only after the C side has taken the previous one (and
// written its line). (The task uses Content's type, which must therefore be shareable: String's and
// GeneratedContent's are.)
private func read<Content: Generable & SendableMetatype>(
  _ stream: sending LanguageModelSession.ResponseStream<Content>, into handle: StreamHandle,
  demands: AsyncStream<Void>, text: @escaping @Sendable (LanguageModelSession.ResponseStream<Content>.Snapshot) -> String
) {
  handle.task = Task(executorPreference: handle.executor) {
    defer { handle.finish() }
    var asked = demands.makeAsyncIterator()
    guard await asked.next() != nil else { return }
    do {
      for try await snapshot in stream {
        handle.deliver(.snapshot(text(snapshot), usage(snapshot.usage)))
        guard await asked.next() != nil else { return }
      }
      handle.deliver(.end)
    } catch {
      handle.deliver(element(for: error))
    }
  }
}

@_cdecl("px_fm_stream_start")
public func pxFmStreamStart(_ session: OpaquePointer, _ prompt: UnsafePointer<UInt8>?, _ length: Int,
                            _ options: UnsafePointer<PxFmOptions>?, _ schema: OpaquePointer?) -> OpaquePointer {
  let session = Unmanaged<LanguageModelSession>.fromOpaque(UnsafeRawPointer(session)).takeUnretainedValue()
  let options = generationOptions(options?.pointee)
  let (demands, demand) = AsyncStream<Void>.makeStream(bufferingPolicy: .unbounded)
  let handle = StreamHandle(session: session, demands: demand)
  if let schema {
    let schema = Unmanaged<SchemaHandle>.fromOpaque(UnsafeRawPointer(schema)).takeUnretainedValue().schema
    // Named in the call: the plain form is the one without siblings on every SDK.
    let stream = session.streamResponse(to: text(prompt, length), schema: schema, includeSchemaInPrompt: true,
                                        options: options)
    read(stream, into: handle, demands: demands) { $0.content.jsonString }
  } else {
    read(session.streamResponse(to: text(prompt, length), options: options), into: handle, demands: demands) {
      $0.content
    }
  }
  return OpaquePointer(Unmanaged.passRetained(handle).toOpaque())
}

@_cdecl("px_fm_stream_next")
public func pxFmStreamNext(_ stream: OpaquePointer, _ sink: PxFmTextSink,
                           _ context: UnsafeMutableRawPointer?, _ usage: UnsafeMutablePointer<PxFmUsage>,
                           _ failure: UnsafeMutablePointer<PxFmFailure>) -> PxFmElement {
  let handle = Unmanaged<StreamHandle>.fromOpaque(UnsafeRawPointer(stream)).takeUnretainedValue()
  handle.demands.yield()
  // A plain C thread, not one of Swift's: it may block, and runs the task's jobs while it waits.
  handle.executor.run(until: { handle.delivered != nil || handle.finished })
  let element = handle.delivered ?? .otherFailure
  handle.delivered = nil
  switch element {
  case .snapshot(var content, let cost):
    // A String's UTF-8 is always valid, which the C side relies on (it checks none of it).
    content.withUTF8 { sink(context, $0.baseAddress, $0.count) }
    usage.pointee = cost
    return .snapshot
  case .end:
    return .end
  case .modelError(let modelError):
    failure.pointee = modelError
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
