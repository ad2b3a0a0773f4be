// A stand-in for the system's on-device model framework, for tests on Linux only: never installed,
// never in a shipped program. It declares what pendrix-infer's bridge uses, with the framework's
// kinds (final class, struct, enum), its Sendable conformances and their absence, and no public
// initialiser for the stream, its snapshots, their usage or the errors' payloads, and it is built
// with library evolution, so that the Linux compiler asks of the bridge what Apple's does (an
// `@unknown default` for each non-frozen enum, no sharing of the stream across tasks).
//
// What the model does comes from the script that STANDIN_FM_SCRIPT names (script.swift); what
// reached it is appended to the script's record file.
//
// Built twice: the module that the bridge compiles against declares exactly the cases the bridge
// knows, while the program links an object built with STANDIN_FM_NEWER, which adds one case to each
// non-frozen enum, as a newer framework would.
internal import Synchronization

@available(macOS 26.0, *)
public protocol Tool: Sendable {
  var name: String { get }
}

@available(macOS 26.0, *)
public final class SystemLanguageModel: Sendable {
  @frozen
  public enum Availability: Equatable, Sendable {
    case available
    case unavailable(UnavailableReason)

    public enum UnavailableReason: Equatable, Sendable {
      case deviceNotEligible
      case appleIntelligenceNotEnabled
      case modelNotReady
      #if STANDIN_FM_NEWER
      case newerReason
      #endif
    }
  }

  /// What a model is for; a struct of static members, as the framework's.
  public struct UseCase: Sendable, Equatable {
    let name: String  // as the record shows it

    public static let general = UseCase(name: "general")
    public static let contentTagging = UseCase(name: "contentTagging")
  }

  /// How strictly a model's answers are checked; a struct of static members, as the framework's.
  public struct Guardrails: Sendable, Equatable {
    let name: String  // as the record shows it

    public static let `default` = Guardrails(name: "default")
    public static let permissiveContentTransformations = Guardrails(name: "permissiveContentTransformations")
  }

  let script: Script
  let useCase: UseCase
  let guardrails: Guardrails
  /// False for the default model, which the record shows as it always has.
  let isMade: Bool

  init(script: Script, useCase: UseCase = .general, guardrails: Guardrails = .default, isMade: Bool = false) {
    self.script = script
    self.useCase = useCase
    self.guardrails = guardrails
    self.isMade = isMade
  }

  public convenience init(useCase: UseCase = .general, guardrails: Guardrails = .default) {
    theDefault.script.block(at: .model)
    self.init(script: theDefault.script, useCase: useCase, guardrails: guardrails, isMade: true)
  }

  public static var `default`: SystemLanguageModel { theDefault }

  /// How the record names this model at the start of a line's details: nothing for the default one.
  var shown: String { isMade ? "model=\(useCase.name)/\(guardrails.name) " : "" }

  public var availability: Availability {
    script.block(at: .availability)
    return script.availability
  }

  public var contextSize: Int {
    script.block(at: .contextSize)
    return script.contextSize
  }

  // Token counts. Each answers what the script says for its kind, else a figure made from what it
  // was given, so that a test can tell which text was counted (script.swift).

  @available(macOS 26.4, *)
  nonisolated(nonsending) public final func tokenCount(for prompt: some PromptRepresentable) async throws -> Int {
    let text = prompt.promptRepresentation.text
    return try await script.count(.prompt, shown + "prompt " + escaped(text), figure: text.utf8.count + 1)
  }

  @available(macOS 26.4, *)
  nonisolated(nonsending) public final func tokenCount(for instructions: Instructions) async throws -> Int {
    try await script.count(.instructions, shown + "instructions " + escaped(instructions.text),
                           figure: instructions.text.utf8.count + 1)
  }

  @available(macOS 26.4, *)
  nonisolated(nonsending) public final func tokenCount(for schema: GenerationSchema) async throws -> Int {
    let canonical = schema.canonical
    return try await script.count(.schema, shown + "schema " + canonical, figure: canonical.utf8.count)
  }

  @available(macOS 26.4, *)
  nonisolated(nonsending) public final func tokenCount(for transcriptEntries: some Collection<Transcript.Entry>)
    async throws -> Int {
    let entries = Array(transcriptEntries)
    return try await script.count(.transcript, shown + "transcript \(entries.count)", then: entryLines(entries),
                                  figure: entries.reduce(0) { $0 + 4 + entryText($1).utf8.count })
  }

  @available(macOS 26.4, *)
  nonisolated(nonsending) public final func tokenCount(for tools: [any Tool]) async throws -> Int {
    try await script.count(.tools, shown + "tools \(tools.count)", figure: 0)
  }
}

private let theDefault = SystemLanguageModel(script: Script.load())

@available(macOS 26.0, *)
public struct GenerationOptions: Sendable, Equatable {
  public struct SamplingMode: Sendable, Equatable {
    /// What a mode is, as the 27 SDK lets it be inspected.
    public enum Kind: Sendable, Equatable {
      case greedy
      case randomTopK(Int, seed: UInt64?)
      case randomProbabilityThreshold(Double, seed: UInt64?)
      #if STANDIN_FM_NEWER
      case newerKind
      #endif
    }

    public let kind: Kind

    public static var greedy: SamplingMode { SamplingMode(kind: .greedy) }

    public static func random(top k: Int, seed: UInt64? = nil) -> SamplingMode {
      SamplingMode(kind: .randomTopK(k, seed: seed))
    }

    public static func random(probabilityThreshold: Double, seed: UInt64? = nil) -> SamplingMode {
      SamplingMode(kind: .randomProbabilityThreshold(probabilityThreshold, seed: seed))
    }
  }

  public var samplingMode: SamplingMode?
  public var temperature: Double?
  public var maximumResponseTokens: Int?

  public init(samplingMode: SamplingMode? = nil, temperature: Double? = nil, maximumResponseTokens: Int? = nil) {
    self.samplingMode = samplingMode
    self.temperature = temperature
    self.maximumResponseTokens = maximumResponseTokens
  }
}

/// Something that can be a prompt; a String is one.
@available(macOS 26.0, *)
public protocol PromptRepresentable {
  var promptRepresentation: Prompt { get }
}

@available(macOS 26.0, *)
public struct Prompt: Sendable, PromptRepresentable {
  let text: String

  init(text: String) { self.text = text }

  public init(_ content: some PromptRepresentable) { self.text = content.promptRepresentation.text }

  public var promptRepresentation: Prompt { self }
}

@available(macOS 26.0, *)
extension String: PromptRepresentable {
  public var promptRepresentation: Prompt { Prompt(text: self) }
}

/// Something that can be instructions; a String is one.
@available(macOS 26.0, *)
public protocol InstructionsRepresentable {
  var instructionsRepresentation: Instructions { get }
}

@available(macOS 26.0, *)
public struct Instructions: Sendable, InstructionsRepresentable {
  let text: String

  init(text: String) { self.text = text }

  public init(_ content: some InstructionsRepresentable) { self.text = content.instructionsRepresentation.text }

  public var instructionsRepresentation: Instructions { self }
}

@available(macOS 26.0, *)
extension String: InstructionsRepresentable {
  public var instructionsRepresentation: Instructions { Instructions(text: self) }
}

/// A session's turns so far, from which a session can be made. Its parts are values the stand-in
/// records; nothing reads them back.
@available(macOS 26.0, *)
public struct Transcript: Sendable, Equatable {
  let entries: [Entry]

  public init(entries: some Sequence<Transcript.Entry>) { self.entries = Array(entries) }

  public enum Entry: Sendable, Equatable {
    case instructions(Transcript.Instructions)
    case prompt(Transcript.Prompt)
    case toolCalls(Transcript.ToolCalls)
    case toolOutput(Transcript.ToolOutput)
    case response(Transcript.Response)
    #if STANDIN_FM_NEWER
    case newerCase
    #endif
  }

  public enum Segment: Sendable, Equatable {
    case text(Transcript.TextSegment)
    case structure(Transcript.StructuredSegment)
    #if STANDIN_FM_NEWER
    case newerCase
    #endif
  }

  public struct TextSegment: Sendable, Equatable, Identifiable {
    public var id: String
    public var content: String

    public init(id: String = uniqueID(), content: String) {
      self.id = id
      self.content = content
    }
  }

  public struct StructuredSegment: Sendable, Equatable, Identifiable {
    public var id: String
    public var source: String
    public var content: GeneratedContent

    public init(id: String = uniqueID(), source: String, content: GeneratedContent) {
      self.id = id
      self.source = source
      self.content = content
    }
  }

  public struct Instructions: Sendable, Equatable, Identifiable {
    public var id: String
    public var segments: [Transcript.Segment]
    public var toolDefinitions: [Transcript.ToolDefinition]

    public init(id: String = uniqueID(), segments: [Transcript.Segment],
                toolDefinitions: [Transcript.ToolDefinition]) {
      self.id = id
      self.segments = segments
      self.toolDefinitions = toolDefinitions
    }
  }

  public struct ToolDefinition: Sendable, Equatable {
    public var name: String
    public var description: String
    let parameters: String  // the schema's canonical text

    public init(name: String, description: String, parameters: GenerationSchema) {
      self.name = name
      self.description = description
      self.parameters = parameters.canonical
    }
  }

  public struct Prompt: Sendable, Equatable, Identifiable {
    public var id: String
    public var segments: [Transcript.Segment]
    public var options: GenerationOptions
    public var responseFormat: Transcript.ResponseFormat?

    public init(id: String = uniqueID(), segments: [Transcript.Segment],
                options: GenerationOptions = GenerationOptions(), responseFormat: Transcript.ResponseFormat? = nil) {
      self.id = id
      self.segments = segments
      self.options = options
      self.responseFormat = responseFormat
    }
  }

  public struct ResponseFormat: Sendable, Equatable {
    let schema: String  // the schema's canonical text

    public init(schema: GenerationSchema) { self.schema = schema.canonical }

    public init<Content: Generable>(type: Content.Type) { self.schema = Content.generationSchema.canonical }
  }

  public struct ToolCalls: Sendable, Equatable, Identifiable {
    public var id: String
    let calls: [Transcript.ToolCall]

    public init(id: String = uniqueID(), _ calls: some Sequence<Transcript.ToolCall>) {
      self.id = id
      self.calls = Array(calls)
    }
  }

  public struct ToolCall: Sendable, Equatable, Identifiable {
    public var id: String
    public var toolName: String
    public var arguments: GeneratedContent

    public init(id: String = uniqueID(), toolName: String, arguments: GeneratedContent) {
      self.id = id
      self.toolName = toolName
      self.arguments = arguments
    }
  }

  public struct ToolOutput: Sendable, Equatable, Identifiable {
    public var id: String
    public var toolName: String
    public var segments: [Transcript.Segment]

    public init(id: String = uniqueID(), toolName: String, segments: [Transcript.Segment]) {
      self.id = id
      self.toolName = toolName
      self.segments = segments
    }
  }

  public struct Response: Sendable, Equatable, Identifiable {
    public var id: String
    public var assetIDs: [String]
    public var segments: [Transcript.Segment]

    public init(id: String = uniqueID(), assetIDs: [String], segments: [Transcript.Segment]) {
      self.id = id
      self.assetIDs = assetIDs
      self.segments = segments
    }
  }
}

/// A new id for a part of a transcript, unique in the process, where the framework makes a UUID's
/// text (the stand-in has no Foundation). Public callers reach it through default arguments.
@usableFromInline
func uniqueID() -> String {
  "standin-\(idCounter.wrappingAdd(1, ordering: .relaxed).newValue)"
}

private let idCounter = Atomic<Int>(0)

@available(macOS 26.0, *)
public final class LanguageModelSession {
  let model: SystemLanguageModel

  public convenience init(model: SystemLanguageModel = .default, tools: [any Tool] = [], instructions: String? = nil) {
    self.init(model: model, tools: tools, instructionText: instructions)
  }

  public convenience init(model: SystemLanguageModel = .default, tools: [any Tool] = [],
                          instructions: Instructions? = nil) {
    self.init(model: model, tools: tools, instructionText: instructions?.text)
  }

  public convenience init(model: SystemLanguageModel = .default, tools: [any Tool] = [], transcript: Transcript) {
    self.init(model: model, recorded: "tools=\(tools.count) transcript=\(transcript.entries.count)" +
                                      entryLines(transcript.entries))
  }

  convenience init(model: SystemLanguageModel, tools: [any Tool], instructionText: String?) {
    self.init(model: model, recorded: "tools=\(tools.count) instructions=" + (instructionText.map(escaped) ?? "absent"))
  }

  /// The record's line (or lines) for the session: "session ", the model, then `recorded`.
  init(model: SystemLanguageModel, recorded: String) {
    self.model = model
    model.script.block(at: .session)
    model.script.record("session " + model.shown + recorded)
  }

  public func streamResponse(to prompt: String, options: GenerationOptions = GenerationOptions())
    -> sending ResponseStream<String> {
    let script = model.script
    script.block(at: .start)
    script.record("respond prompt=\(escaped(prompt)) \(recorded(options))")
    return ResponseStream(script: script, echo: prompt, lifetime: StreamLifetime(script: script)) { $0 }
  }

  public func streamResponse(to prompt: String, schema: GenerationSchema, includeSchemaInPrompt: Bool = true,
                             options: GenerationOptions = GenerationOptions())
    -> sending ResponseStream<GeneratedContent> {
    let script = model.script
    script.block(at: .start)
    script.record("respond prompt=\(escaped(prompt)) \(recorded(options)) schema=\(schema.canonical) " +
                  "includeSchemaInPrompt=\(includeSchemaInPrompt)")
    // Each element the script gives is the JSON text of the value so far.
    return ResponseStream(script: script, echo: prompt, lifetime: StreamLifetime(script: script)) {
      GeneratedContent(jsonText: $0)
    }
  }

  public struct ResponseStream<Content>: AsyncSequence where Content: Generable {
    public typealias Element = Snapshot

    public struct Snapshot {
      public let content: Content.PartiallyGenerated
      public let usage: LanguageModelSession.Usage
    }

    let script: Script
    let echo: String
    let lifetime: StreamLifetime
    // The content of an element the script gives as text.
    let content: @Sendable (String) -> Content.PartiallyGenerated

    init(script: Script, echo: String, lifetime: StreamLifetime,
         content: @escaping @Sendable (String) -> Content.PartiallyGenerated) {
      self.script = script
      self.echo = echo
      self.lifetime = lifetime
      self.content = content
    }

    public struct AsyncIterator: AsyncIteratorProtocol {
      var player: Player
      let lifetime: StreamLifetime
      let content: @Sendable (String) -> Content.PartiallyGenerated

      public mutating func next(isolation actor: isolated (any Actor)? = #isolation) async throws -> Snapshot? {
        guard let text = try await player.next() else { return nil }
        return Snapshot(content: content(text), usage: player.usage)
      }

      public mutating func next() async throws -> Snapshot? {
        try await next(isolation: nil)
      }
    }

    public func makeAsyncIterator() -> AsyncIterator {
      AsyncIterator(player: Player(script: script, echo: echo), lifetime: lifetime, content: content)
    }
  }

  /// The tokens a response has taken so far: its prompt's (with the session's earlier turns) and
  /// its answer's.
  @available(macOS 27.0, *)
  public struct Usage: Sendable {
    public struct Input: Sendable {
      public let totalTokenCount: Int
      public let cachedTokenCount: Int
    }

    public struct Output: Sendable {
      public let totalTokenCount: Int
      public let reasoningTokenCount: Int
    }

    public let input: Input
    public let output: Output
    public let totalTokenCount: Int

    init(input: Int, output: Int) {
      self.input = Input(totalTokenCount: input, cachedTokenCount: 0)
      self.output = Output(totalTokenCount: output, reasoningTokenCount: 0)
      self.totalTokenCount = input &+ output
    }
  }

  /// The failure a binary built with the older SDK receives: not a LanguageModelError.
  public enum GenerationError: Error {
    case exceededContextWindowSize(String)
  }
}

extension LanguageModelSession: @unchecked Sendable {}

/// Shared by a stream and its iterator: gone once both are, which is when the stream is released.
final class StreamLifetime {
  let script: Script

  init(script: Script) { self.script = script }

  deinit {
    script.block(at: .release)
    script.record("release")
  }
}

/// Each case with a payload type of its own, as in the 27 SDK.
@available(macOS 27.0, *)
public enum LanguageModelError: Error {
  case contextSizeExceeded(ContextSizeExceeded)
  case rateLimited(RateLimited)
  case guardrailViolation(GuardrailViolation)
  case refusal(Refusal)
  case unsupportedCapability(UnsupportedCapability)
  case unsupportedTranscriptContent(UnsupportedTranscriptContent)
  case unsupportedGenerationGuide(UnsupportedGenerationGuide)
  case unsupportedLanguageOrLocale(UnsupportedLanguageOrLocale)
  case timeout(Timeout)
  #if STANDIN_FM_NEWER
  case newerCase(NewerCase)
  #endif

  public struct ContextSizeExceeded: Sendable {
    public let contextSize: Int
    public let tokenCount: Int
    public let debugDescription: String
  }

  public struct RateLimited: Sendable {
    public let debugDescription: String
  }

  public struct GuardrailViolation: Sendable {
    public let debugDescription: String
  }

  public struct Refusal: Sendable {
    public let debugDescription: String
  }

  public struct UnsupportedCapability: Sendable {
    public let debugDescription: String
  }

  public struct UnsupportedTranscriptContent: Sendable {
    public let debugDescription: String
  }

  public struct UnsupportedGenerationGuide: Sendable {
    public let debugDescription: String
  }

  public struct UnsupportedLanguageOrLocale: Sendable {
    public let debugDescription: String
  }

  public struct Timeout: Sendable {
    public let debugDescription: String
  }

  #if STANDIN_FM_NEWER
  public struct NewerCase: Sendable {
    public let debugDescription: String
  }
  #endif
}

// Answers shaped by a schema. The values keep what they were built from, for the canonical text
// the record shows (script.swift); the bridge can read nothing back from them, as from the
// framework's.

/// A type the model can generate a value of; a stream's snapshots hold its partly generated form.
@available(macOS 26.0, *)
public protocol Generable {
  associatedtype PartiallyGenerated = Self
  static var generationSchema: GenerationSchema { get }
}

@available(macOS 26.0, *)
extension String: Generable {
  public static var generationSchema: GenerationSchema { GenerationSchema(valueType: "String") }
}

@available(macOS 26.0, *)
extension Int: Generable {
  public static var generationSchema: GenerationSchema { GenerationSchema(valueType: "Int") }
}

@available(macOS 26.0, *)
extension Double: Generable {
  public static var generationSchema: GenerationSchema { GenerationSchema(valueType: "Double") }
}

@available(macOS 26.0, *)
extension Bool: Generable {
  public static var generationSchema: GenerationSchema { GenerationSchema(valueType: "Bool") }
}

@available(macOS 26.0, *)
extension Array: Generable where Element: Generable {
  public typealias PartiallyGenerated = [Element.PartiallyGenerated]
  public static var generationSchema: GenerationSchema {
    GenerationSchema(valueType: "[\(Element.generationSchema.root.typeName)]")
  }
}

/// A constraint on generated values of one type. Not Sendable, as the framework's.
@available(macOS 26.0, *)
public struct GenerationGuide<Value> {
  let text: String  // as the canonical schema text shows it
}

@available(*, unavailable)
extension GenerationGuide: Sendable {}

@available(macOS 26.0, *)
extension GenerationGuide where Value == String {
  public static func constant(_ value: String) -> GenerationGuide<String> {
    GenerationGuide(text: "constant(\(quoted(value)))")
  }

  public static func anyOf(_ values: [String]) -> GenerationGuide<String> {
    GenerationGuide(text: "anyOf(\(values.map(quoted).joined(separator: "|")))")
  }

  /// The record shows the expression as Swift's Regex writes it back, which is what arrived.
  public static func pattern<Output>(_ regex: Regex<Output>) -> GenerationGuide<String> {
    // What the expression does with each probe of the script, as a model held to it would.
    let probes = theDefault.script.patternProbes.map { probe in
      ",probe(\(quoted(probe)))=\((try? regex.wholeMatch(in: probe)) != nil)"
    }
    return GenerationGuide(text: "pattern(\(quoted(regex._literalPattern ?? "?"))\(probes.joined()))")
  }
}

@available(macOS 26.0, *)
extension GenerationGuide where Value == Int {
  public static func minimum(_ value: Int) -> GenerationGuide<Int> { GenerationGuide(text: "minimum(\(value))") }
  public static func maximum(_ value: Int) -> GenerationGuide<Int> { GenerationGuide(text: "maximum(\(value))") }
  public static func range(_ range: ClosedRange<Int>) -> GenerationGuide<Int> {
    GenerationGuide(text: "range(\(range.lowerBound)...\(range.upperBound))")
  }
}

@available(macOS 26.0, *)
extension GenerationGuide where Value == Double {
  public static func minimum(_ value: Double) -> GenerationGuide<Double> { GenerationGuide(text: "minimum(\(value))") }
  public static func maximum(_ value: Double) -> GenerationGuide<Double> { GenerationGuide(text: "maximum(\(value))") }
  public static func range(_ range: ClosedRange<Double>) -> GenerationGuide<Double> {
    GenerationGuide(text: "range(\(range.lowerBound)...\(range.upperBound))")
  }
}

@available(macOS 26.0, *)
extension GenerationGuide {
  public static func minimumCount<Element>(_ count: Int) -> GenerationGuide<[Element]> where Value == [Element] {
    GenerationGuide<[Element]>(text: "minimumCount(\(count))")
  }

  public static func maximumCount<Element>(_ count: Int) -> GenerationGuide<[Element]> where Value == [Element] {
    GenerationGuide<[Element]>(text: "maximumCount(\(count))")
  }

  public static func count<Element>(_ count: Int) -> GenerationGuide<[Element]> where Value == [Element] {
    GenerationGuide<[Element]>(text: "count(\(count))")
  }

  public static func count<Element>(_ range: ClosedRange<Int>) -> GenerationGuide<[Element]>
    where Value == [Element] {
    GenerationGuide<[Element]>(text: "count(\(range.lowerBound)...\(range.upperBound))")
  }

  public static func element<Element>(_ guide: GenerationGuide<Element>) -> GenerationGuide<[Element]>
    where Value == [Element] {
    GenerationGuide<[Element]>(text: "element(\(guide.text))")
  }
}

/// A schema put together at run time. Build-only: nothing can be read back from it.
// A struct with a kind rather than an enum with payloads, for LeakSanitizer's sake (see Step).
@available(macOS 26.0, *)
public struct DynamicGenerationSchema: Sendable {
  enum Kind: Sendable { case object, array, anyOf, stringChoice, value, reference }

  let kind: Kind
  var name = ""  // object, anyOf, stringChoice: its own; reference: the one it names
  var typeDescription: String?
  var properties: [Property] = []
  var children: [DynamicGenerationSchema] = []  // array: its element; anyOf: the choices
  var strings: [String] = []  // stringChoice
  var minimumElements: Int?
  var maximumElements: Int?
  var typeName = ""  // value
  var guides: [String] = []  // value, in the order given

  public struct Property: Sendable {
    let name: String
    let description: String?
    let schema: DynamicGenerationSchema
    let isOptional: Bool

    public init(name: String, description: String? = nil, schema: DynamicGenerationSchema, isOptional: Bool = false) {
      self.name = name
      self.description = description
      self.schema = schema
      self.isOptional = isOptional
    }
  }

  init(kind: Kind) { self.kind = kind }

  public init(name: String, description: String? = nil, properties: [DynamicGenerationSchema.Property]) {
    self.init(kind: .object)
    self.name = name
    self.typeDescription = description
    self.properties = properties
  }

  public init(arrayOf itemSchema: DynamicGenerationSchema, minimumElements: Int? = nil, maximumElements: Int? = nil) {
    self.init(kind: .array)
    self.children = [itemSchema]
    self.minimumElements = minimumElements
    self.maximumElements = maximumElements
  }

  public init(name: String, description: String? = nil, anyOf choices: [DynamicGenerationSchema]) {
    self.init(kind: .anyOf)
    self.name = name
    self.typeDescription = description
    self.children = choices
  }

  public init(name: String, description: String? = nil, anyOf choices: [String]) {
    self.init(kind: .stringChoice)
    self.name = name
    self.typeDescription = description
    self.strings = choices
  }

  public init<Value: Generable>(type: Value.Type, guides: [GenerationGuide<Value>] = []) {
    self = Value.generationSchema.root
    self.guides += guides.map(\.text)
  }

  public init(referenceTo name: String) {
    self.init(kind: .reference)
    self.name = name
  }
}

/// A schema the framework accepted: the root, and the named schemas its references may name.
@available(macOS 26.0, *)
public struct GenerationSchema: Sendable {
  let root: DynamicGenerationSchema
  let dependencies: [DynamicGenerationSchema]

  /// Why a schema was refused.
  public enum SchemaError: Error {
    public struct Context: Sendable {
      public let debugDescription: String
    }

    case duplicateType(schema: String?, type: String, context: Context)
    case duplicateProperty(schema: String, property: String, context: Context)
    case emptyTypeChoices(schema: String, context: Context)
    case undefinedReferences(schema: String?, references: [String], context: Context)
    #if STANDIN_FM_NEWER
    case newerCase(Context)
    #endif
  }

  init(valueType: String) {
    var root = DynamicGenerationSchema(kind: .value)
    root.typeName = valueType
    self.root = root
    self.dependencies = []
  }

  public init(root: DynamicGenerationSchema, dependencies: [DynamicGenerationSchema]) throws {
    let script = theDefault.script
    script.block(at: .schema)
    if let scripted = script.schemaError { throw GenerationSchema.schemaError(scripted) }
    try validate(root: root, dependencies: dependencies)
    self.root = root
    self.dependencies = dependencies
  }

  /// The canonical text of the schema (script.swift).
  var canonical: String {
    "{root:\(canonicalText(root)),dependencies:[\(dependencies.map(canonicalText).joined(separator: ","))]}"
  }
}

/// A generated value, or as much of it as there is so far.
@available(macOS 26.0, *)
public struct GeneratedContent: Sendable, Equatable, Generable {
  public let jsonString: String

  public static var generationSchema: GenerationSchema { GenerationSchema(valueType: "GeneratedContent") }

  init(jsonText: String) { self.jsonString = jsonText }

  /// Takes the text as it is, complete or not, as the framework takes incomplete JSON.
  public init(json: String) throws { self.jsonString = json }
}
