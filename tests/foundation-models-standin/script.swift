// How the stand-in framework is scripted by a test. STANDIN_FM_SCRIPT names a text file, one
// directive per line (a word, one blank, its argument); TEXT arguments take the escapes \n \t \r
// \0 \\ and \xHH (one byte):
//
//   availability available | deviceNotEligible | appleIntelligenceNotEnabled | modelNotReady
//                | newerReason                   (a reason the bridge does not know)
//   contextSize N
//   record PATH             append what reached the framework to PATH, one line per call,
//                           "WAY POINT: main thread" (or "another thread") for the thread that
//                           ran work sent through the main actor or the main queue, and "release"
//                           once the stream is released
//   snapshot TEXT           the stream's next element
//   echo                    an element holding the prompt
//   grow BYTES COUNT TEXT   COUNT elements, prefixes of TEXT repeated to BYTES, growing evenly
//                           (cut on UTF-8 boundaries, as pendrix-infer-scripted's grow step)
//   waitFor PATH            the stream waits until PATH exists
//   schemaError CASE        GenerationSchema(root:dependencies:) throws that SchemaError case
//                           (duplicateType, duplicateProperty, emptyTypeChoices,
//                           undefinedReferences, or newerCase, one the bridge does not know),
//                           whatever the schema; without it the stand-in refuses what the
//                           framework does (below)
//   fail CASE               the stream fails: a LanguageModelError case (contextSizeExceeded,
//                           rateLimited, guardrailViolation, refusal, unsupportedCapability,
//                           unsupportedTranscriptContent, unsupportedGenerationGuide,
//                           unsupportedLanguageOrLocale, timeout, newerCase), generationError
//                           (the older SDK's type) or otherError
//   through WAY POINT       the stand-in's own work at POINT passes through WAY first, as a
//                           framework's may: mainActor, mainQueue (the main dispatch queue) or
//                           ownThread (a thread of the stand-in's own). Where POINT is synchronous
//                           it puts work there and blocks until that has run (Task { @MainActor },
//                           DispatchQueue.main.async); where it is asynchronous it awaits a hop
//                           there (MainActor.run, a continuation resumed from the queue or thread).
//                           POINT is availability or contextSize (reading them), schema (making
//                           a GenerationSchema), session (making one), start (streamResponse),
//                           element (before each element is given), failure (before a fail step
//                           throws), end (before the stream ends) or release (once the stream and
//                           its iterator are both gone). One WAY per POINT; a later line for the
//                           same POINT wins.
//
// The stream ends after the last element unless a fail comes first. A stream shaped by a schema
// plays the same steps: each element's text is the jsonString of its GeneratedContent. A script
// that cannot be read is a broken test: the stand-in says so on standard error and exits with
// status 70, which no real outcome of pendrix-infer uses.
//
// GenerationSchema(root:dependencies:) refuses what the framework does, unless schemaError says
// otherwise. Checking the root and then each dependency, depth first: the name of an object or a
// choice met twice (also where one schema is used twice) is duplicateType; a property name twice in
// one object is duplicateProperty; a choice of nothing is emptyTypeChoices. Then a reference to a
// name that is neither the root's nor a dependency's is undefinedReferences.
//
// The record. A session is "session tools=N instructions=TEXT" (or instructions=absent). A response
// is one line,
//
//   respond prompt=TEXT samplingMode=MODE temperature=T maximumResponseTokens=N
//
// and one shaped by a schema the same line continued by " schema=SCHEMA includeSchemaInPrompt=B"
// (true or false). TEXT is escaped as escaped() says. MODE is greedy, topK(K), topK(K,seed=S),
// topP(P) or topP(P,seed=S). T, P and every other floating-point figure are Swift's own shortest
// form of the Double ("0.5", "1.0", "1e-05"). A value not given is "absent".
//
// SCHEMA is the canonical text of the GenerationSchema, with no blank outside its quoted texts:
//
//   {root:NODE,dependencies:[NODE,NODE,...]}      the dependencies in the order given
//
// where NODE is one of
//
//   object(NAME){PROPERTY,PROPERTY,...}           the properties in the order given; with a
//                                                 description object(NAME,description=Q){...}
//   array[NODE]                                   with bounds array(minimumElements=N)[NODE],
//                                                 array(maximumElements=N)[NODE] or both, in that
//                                                 order, comma between
//   anyOf(NAME)[NODE|NODE|...]                    with a description anyOf(NAME,description=Q)[...]
//   stringChoice(NAME)[Q|Q|...]                   the same
//   TYPE  or  TYPE(GUIDE,GUIDE,...)               String, Int, Double, Bool, or [TYPE] for an array
//                                                 type; the guides in the order given
//   ref(NAME)
//
// PROPERTY is NAME:NODE, NAME?:NODE when optional, NAME(description=Q):NODE or
// NAME?(description=Q):NODE. GUIDE is, for String, constant(Q), anyOf(Q|Q|...) or pattern(Q) (the
// expression as Swift's Regex writes it back, which may differ from its source: \- for -); for Int
// and Double minimum(X), maximum(X) or range(X...X); for arrays minimumCount(N), maximumCount(N),
// count(N), count(N...N) or element(GUIDE). NAME and Q are texts in double quotes, escaped as
// escaped() says, with a double quote as \". For example:
//
//   {root:object("Person"){"name":String,"age"?:Int(minimum(0))},dependencies:[]}
internal import Dispatch
import Glibc

// A struct rather than an enum with payloads: Swift keeps an enum's case in spare bits of the
// payload's pointers, which LeakSanitizer then cannot follow, and it would report the texts as leaks.
struct Step: Sendable {
  enum Kind: Sendable { case snapshot, echo, grow, waitFor, fail }
  var kind: Kind
  var text: [UInt8] = []  // the snapshot, the grown seed, the path or the failure's name
  var bytes = 0
  var count = 0
}

/// Where a framework's own work may happen on its way to the caller.
enum Point: String, Sendable {
  case availability, contextSize, schema, session, start, element, failure, end, release
}

/// What that work passes through.
enum Way: String, Sendable {
  case mainActor, mainQueue, ownThread
}

/// The stand-in's thread of its own.
private let ownQueue = DispatchQueue(label: "foundation-models-standin")

final class Script: Sendable {
  let availability: SystemLanguageModel.Availability
  let contextSize: Int
  let recordPath: String?
  let steps: [Step]
  let ways: [Point: Way]
  let schemaError: String?

  private init(availability: SystemLanguageModel.Availability, contextSize: Int, recordPath: String?, steps: [Step],
               ways: [Point: Way], schemaError: String?) {
    self.availability = availability
    self.contextSize = contextSize
    self.recordPath = recordPath
    self.steps = steps
    self.ways = ways
    self.schemaError = schemaError
  }

  /// At a synchronous point: puts work where the script says and blocks until it has run.
  func block(at point: Point) {
    guard let way = ways[point] else { return }
    let ran = DispatchSemaphore(value: 0)
    switch way {
    case .mainActor: Task { @MainActor in self.recordThread(way, point); ran.signal() }
    case .mainQueue: DispatchQueue.main.async { self.recordThread(way, point); ran.signal() }
    case .ownThread: ownQueue.async { ran.signal() }
    }
    ran.wait()
  }

  /// At an asynchronous point: goes where the script says and comes back.
  func hop(at point: Point) async {
    guard let way = ways[point] else { return }
    switch way {
    case .mainActor: await MainActor.run { recordThread(way, point) }
    case .mainQueue:
      await withCheckedContinuation { done in DispatchQueue.main.async { self.recordThread(way, point); done.resume() } }
    case .ownThread: await withCheckedContinuation { done in ownQueue.async { done.resume() } }
    }
  }

  /// Records which thread ran the main actor's or the main queue's work: the process's main thread
  /// itself (as a Swift program's run loop on macOS does it) or another one.
  private func recordThread(_ way: Way, _ point: Point) {
    record("\(way.rawValue) \(point.rawValue): \(onMainThread() ? "main thread" : "another thread")")
  }

  static func load() -> Script {
    guard let path = getenv("STANDIN_FM_SCRIPT") else { broken("STANDIN_FM_SCRIPT is not set") }
    let text = readFile(String(cString: path))
    var availability = SystemLanguageModel.Availability.available
    var contextSize = 0
    var recordPath: String?
    var steps: [Step] = []
    var ways: [Point: Way] = [:]
    var schemaError: String?
    for line in text.split(separator: UInt8(ascii: "\n"), omittingEmptySubsequences: true) {
      let parts = line.split(separator: UInt8(ascii: " "), maxSplits: 1, omittingEmptySubsequences: false)
      let word = String(decoding: parts[0], as: UTF8.self)
      let argument = parts.count > 1 ? Array(parts[1]) : []
      let argumentText = String(decoding: argument, as: UTF8.self)
      switch word {
      case "availability": availability = parseAvailability(argumentText)
      case "contextSize": contextSize = integer(argumentText)
      case "record": recordPath = argumentText
      case "snapshot": steps.append(Step(kind: .snapshot, text: unescaped(argument)))
      case "echo": steps.append(Step(kind: .echo))
      case "waitFor": steps.append(Step(kind: .waitFor, text: argument))
      case "fail": steps.append(Step(kind: .fail, text: argument))
      case "schemaError":
        _ = GenerationSchema.schemaError(argumentText)  // an unknown case is a broken script at once
        schemaError = argumentText
      case "through":
        let fields = argumentText.split(separator: " ", omittingEmptySubsequences: false)
        guard fields.count == 2, let way = Way(rawValue: String(fields[0])),
              let point = Point(rawValue: String(fields[1])) else { broken("through wants WAY POINT") }
        ways[point] = way
      case "grow":
        let fields = argument.split(separator: UInt8(ascii: " "), maxSplits: 2, omittingEmptySubsequences: false)
        guard fields.count == 3 else { broken("grow wants BYTES COUNT TEXT") }
        let bytes = integer(String(decoding: fields[0], as: UTF8.self))
        let count = integer(String(decoding: fields[1], as: UTF8.self))
        let seed = unescaped(Array(fields[2]))
        guard bytes >= 0, count >= 1, !seed.isEmpty else { broken("bad grow step") }
        steps.append(Step(kind: .grow, text: seed, bytes: bytes, count: count))
      default: broken("unknown directive \(word)")
      }
    }
    return Script(availability: availability, contextSize: contextSize, recordPath: recordPath, steps: steps,
                  ways: ways, schemaError: schemaError)
  }

  /// Appends one line to the record file, when the script names one.
  func record(_ line: String) {
    guard let recordPath else { return }
    let fd = open(recordPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0o644)
    guard fd >= 0 else { broken("cannot open \(recordPath)") }
    defer { close(fd) }
    var bytes = Array((line + "\n").utf8)
    var done = 0
    while done < bytes.count {
      let n = bytes.withUnsafeMutableBytes { write(fd, $0.baseAddress! + done, $0.count - done) }
      guard n > 0 else { broken("cannot write \(recordPath)") }
      done += n
    }
    bytes.removeAll()
  }
}

/// Plays the script's steps as the elements of one response stream.
struct Player {
  let script: Script
  let echo: String
  var step = 0
  var grown = 0
  var grownText = ""  // the whole text of the grow step under way

  mutating func next() async throws -> String? {
    while step < script.steps.count {
      let current = script.steps[step]
      switch current.kind {
      case .snapshot:
        step += 1
        await script.hop(at: .element)
        return String(decoding: current.text, as: UTF8.self)
      case .echo:
        step += 1
        await script.hop(at: .element)
        return echo
      case .grow:
        if grown < current.count {
          if grown == 0 { grownText.reserveCapacity(current.bytes) }
          grown += 1
          await script.hop(at: .element)
          // The text grows in place: the previous snapshot, which shares it, is gone by now.
          let total = boundary(current.bytes, in: current.text)
          grow(&grownText, seed: current.text, to: total * grown / current.count)
          return grownText
        }
        grown = 0
        grownText = ""
        step += 1
      case .waitFor:
        step += 1
        let path = String(decoding: current.text, as: UTF8.self)
        while access(path, F_OK) != 0 { try await Task.sleep(nanoseconds: 2_000_000) }
      case .fail:
        step += 1
        await script.hop(at: .failure)
        throw failure(String(decoding: current.text, as: UTF8.self))
      }
    }
    await script.hop(at: .end)
    return nil
  }
}

private struct OtherError: Error {}

private func failure(_ name: String) -> any Error {
  let context = LanguageModelError.Context(debugDescription: "scripted")
  switch name {
  case "contextSizeExceeded": return LanguageModelError.contextSizeExceeded(context)
  case "rateLimited": return LanguageModelError.rateLimited(context)
  case "guardrailViolation": return LanguageModelError.guardrailViolation(context)
  case "refusal": return LanguageModelError.refusal(context)
  case "unsupportedCapability": return LanguageModelError.unsupportedCapability(context)
  case "unsupportedTranscriptContent": return LanguageModelError.unsupportedTranscriptContent(context)
  case "unsupportedGenerationGuide": return LanguageModelError.unsupportedGenerationGuide(context)
  case "unsupportedLanguageOrLocale": return LanguageModelError.unsupportedLanguageOrLocale(context)
  case "timeout": return LanguageModelError.timeout(context)
  case "generationError": return LanguageModelSession.GenerationError.exceededContextWindowSize("scripted")
  case "otherError": return OtherError()
  #if STANDIN_FM_NEWER
  case "newerCase": return LanguageModelError.newerCase(context)
  #endif
  default: broken("unknown failure \(name)")
  }
}

extension GenerationSchema {
  /// The scripted SchemaError case.
  static func schemaError(_ name: String) -> SchemaError {
    let context = SchemaError.Context(debugDescription: "scripted")
    switch name {
    case "duplicateType": return .duplicateType(schema: nil, type: "Scripted", context: context)
    case "duplicateProperty": return .duplicateProperty(schema: "Scripted", property: "scripted", context: context)
    case "emptyTypeChoices": return .emptyTypeChoices(schema: "Scripted", context: context)
    case "undefinedReferences": return .undefinedReferences(schema: nil, references: ["Scripted"], context: context)
    #if STANDIN_FM_NEWER
    case "newerCase": return .newerCase(context)
    #endif
    default: broken("unknown schema error \(name)")
    }
  }
}

/// Refuses what the framework refuses (see the top of this file).
func validate(root: DynamicGenerationSchema, dependencies: [DynamicGenerationSchema]) throws {
  var names = Set<String>()
  var references: [String] = []
  func walk(_ schema: DynamicGenerationSchema, in parent: String?) throws {
    let context = GenerationSchema.SchemaError.Context(debugDescription: "stand-in")
    switch schema.kind {
    case .object, .anyOf, .stringChoice:
      guard names.insert(schema.name).inserted else {
        throw GenerationSchema.SchemaError.duplicateType(schema: parent, type: schema.name, context: context)
      }
    case .array, .value: break
    case .reference: references.append(schema.name)
    }
    switch schema.kind {
    case .object:
      var propertyNames = Set<String>()
      for property in schema.properties {
        guard propertyNames.insert(property.name).inserted else {
          throw GenerationSchema.SchemaError.duplicateProperty(schema: schema.name, property: property.name,
                                                               context: context)
        }
        try walk(property.schema, in: schema.name)
      }
    case .anyOf, .stringChoice:
      guard !schema.children.isEmpty || !schema.strings.isEmpty else {
        throw GenerationSchema.SchemaError.emptyTypeChoices(schema: schema.name, context: context)
      }
      for choice in schema.children { try walk(choice, in: schema.name) }
    case .array:
      for element in schema.children { try walk(element, in: parent) }
    case .value, .reference: break
    }
  }
  for schema in [root] + dependencies { try walk(schema, in: nil) }
  var defined = Set<String>()
  for schema in [root] + dependencies where [.object, .anyOf, .stringChoice].contains(schema.kind) {
    defined.insert(schema.name)
  }
  var undefined: [String] = []
  for name in references where !defined.contains(name) && !undefined.contains(name) { undefined.append(name) }
  guard undefined.isEmpty else {
    throw GenerationSchema.SchemaError.undefinedReferences(
      schema: root.kind == .reference ? nil : root.name, references: undefined,
      context: GenerationSchema.SchemaError.Context(debugDescription: "stand-in"))
  }
}

/// The canonical text of one node of a schema (see the top of this file).
func canonicalText(_ schema: DynamicGenerationSchema) -> String {
  func named(_ schema: DynamicGenerationSchema) -> String {
    quoted(schema.name) + (schema.typeDescription.map { ",description=" + quoted($0) } ?? "")
  }
  switch schema.kind {
  case .object:
    let properties = schema.properties.map { property in
      quoted(property.name) + (property.isOptional ? "?" : "") +
        (property.description.map { "(description=" + quoted($0) + ")" } ?? "") + ":" + canonicalText(property.schema)
    }
    return "object(\(named(schema))){\(properties.joined(separator: ","))}"
  case .array:
    let bounds = [schema.minimumElements.map { "minimumElements=\($0)" },
                  schema.maximumElements.map { "maximumElements=\($0)" }].compactMap { $0 }
    return "array" + (bounds.isEmpty ? "" : "(\(bounds.joined(separator: ",")))") +
      "[\(schema.children.map(canonicalText).joined(separator: "|"))]"
  case .anyOf:
    return "anyOf(\(named(schema)))[\(schema.children.map(canonicalText).joined(separator: "|"))]"
  case .stringChoice:
    return "stringChoice(\(named(schema)))[\(schema.strings.map(quoted).joined(separator: "|"))]"
  case .value:
    return schema.typeName + (schema.guides.isEmpty ? "" : "(\(schema.guides.joined(separator: ",")))")
  case .reference:
    return "ref(\(quoted(schema.name)))"
  }
}

/// The options of a response as the record shows them (see the top of this file).
func recorded(_ options: GenerationOptions) -> String {
  func seeded(_ seed: UInt64?) -> String { seed.map { ",seed=\($0)" } ?? "" }
  var mode = "absent"
  if let sampling = options.samplingMode {
    switch sampling.kind {
    case .greedy: mode = "greedy"
    case .randomTopK(let k, let seed): mode = "topK(\(k)\(seeded(seed)))"
    case .randomProbabilityThreshold(let p, let seed): mode = "topP(\(p)\(seeded(seed)))"
    #if STANDIN_FM_NEWER
    case .newerKind: mode = "newerKind"
    #endif
    }
  }
  return "samplingMode=\(mode) temperature=\(options.temperature.map { "\($0)" } ?? "absent") " +
    "maximumResponseTokens=\(options.maximumResponseTokens.map { "\($0)" } ?? "absent")"
}

/// A text of the canonical schema text: in double quotes, escaped, a double quote as \".
func quoted(_ text: String) -> String {
  "\"" + escaped(text).replacing("\"", with: "\\\"") + "\""
}

private func parseAvailability(_ name: String) -> SystemLanguageModel.Availability {
  switch name {
  case "available": return .available
  case "deviceNotEligible": return .unavailable(.deviceNotEligible)
  case "appleIntelligenceNotEnabled": return .unavailable(.appleIntelligenceNotEnabled)
  case "modelNotReady": return .unavailable(.modelNotReady)
  #if STANDIN_FM_NEWER
  case "newerReason": return .unavailable(.newerReason)
  #endif
  default: broken("unknown availability \(name)")
  }
}

/// The largest UTF-8 boundary at or below `bytes` in seed repeated.
private func boundary(_ bytes: Int, in seed: [UInt8]) -> Int {
  var end = bytes
  while end > 0, seed[end % seed.count] & 0xC0 == 0x80 { end -= 1 }
  return end
}

/// Extends text, the seed repeated, to `bytes` bytes cut back to a UTF-8 boundary.
private func grow(_ text: inout String, seed: [UInt8], to bytes: Int) {
  let end = boundary(bytes, in: seed)
  let start = text.utf8.count
  guard end > start else { return }
  var piece: [UInt8] = []
  piece.reserveCapacity(end - start)
  for i in start..<end { piece.append(seed[i % seed.count]) }
  text.append(String(decoding: piece, as: UTF8.self))
}

private func integer(_ text: String) -> Int {
  guard let n = Int(text) else { broken("not an integer: \(text)") }
  return n
}

/// The escapes of script arguments: \n \t \r \0 \\ and \xHH.
private func unescaped(_ text: [UInt8]) -> [UInt8] {
  var out: [UInt8] = []
  var i = 0
  while i < text.count {
    let c = text[i]
    i += 1
    guard c == UInt8(ascii: "\\"), i < text.count else {
      out.append(c)
      continue
    }
    let e = text[i]
    i += 1
    switch e {
    case UInt8(ascii: "n"): out.append(0x0A)
    case UInt8(ascii: "t"): out.append(0x09)
    case UInt8(ascii: "r"): out.append(0x0D)
    case UInt8(ascii: "0"): out.append(0)
    case UInt8(ascii: "x"):
      guard i + 2 <= text.count, let b = UInt8(String(decoding: text[i..<i + 2], as: UTF8.self), radix: 16) else {
        broken("bad \\x escape")
      }
      out.append(b)
      i += 2
    default: out.append(e)
    }
  }
  return out
}

/// A text as the record shows it: the same escapes, for every byte below 0x20, 0x7F and the
/// backslash; other bytes as they are.
func escaped(_ text: String) -> String {
  var out: [UInt8] = []
  for b in text.utf8 {
    switch b {
    case 0x0A: out += Array("\\n".utf8)
    case 0x09: out += Array("\\t".utf8)
    case 0x0D: out += Array("\\r".utf8)
    case 0x00: out += Array("\\0".utf8)
    case UInt8(ascii: "\\"): out += Array("\\\\".utf8)
    case 0..<0x20, 0x7F:
      let hex = Array("0123456789abcdef".utf8)
      out += [UInt8(ascii: "\\"), UInt8(ascii: "x"), hex[Int(b >> 4)], hex[Int(b & 15)]]
    default: out.append(b)
    }
  }
  return String(decoding: out, as: UTF8.self)
}

private func readFile(_ path: String) -> [UInt8] {
  let fd = open(path, O_RDONLY | O_CLOEXEC)
  guard fd >= 0 else { broken("cannot open \(path)") }
  defer { close(fd) }
  var out: [UInt8] = []
  var buffer = [UInt8](repeating: 0, count: 65536)
  while true {
    let n = buffer.withUnsafeMutableBytes { read(fd, $0.baseAddress, $0.count) }
    if n < 0 && errno == EINTR { continue }
    guard n >= 0 else { broken("cannot read \(path)") }
    if n == 0 { return out }
    out += buffer[0..<n]
  }
}

func broken(_ why: String) -> Never {
  let message = Array("foundation-models stand-in: \(why)\n".utf8)
  _ = message.withUnsafeBytes { write(2, $0.baseAddress, $0.count) }
  exit(70)
}

/// True on the process's main thread, the one whose thread ID is the process ID
/// (/proc/thread-self reads "PID/task/TID").
private func onMainThread() -> Bool {
  var link = [CChar](repeating: 0, count: 64)
  let n = readlink("/proc/thread-self", &link, link.count - 1)
  guard n > 0 else { return false }
  let parts = String(decoding: link[0..<n].map { UInt8(bitPattern: $0) }, as: UTF8.self).split(separator: "/")
  return parts.count == 3 && parts[0] == parts[2]
}
