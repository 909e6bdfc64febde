// Reader for the event streams that POST requests answer (sync, resync,
// login). EventSource only speaks GET, so these are read by hand.

export interface StreamEvent {
  event: string;
  data: string;
}

/** Parses one block ("event: x\ndata: y"); null when it carries no data. */
export function parseBlock(block: string): StreamEvent | null {
  let event = "message";
  const data: string[] = [];
  for (const line of block.split("\n")) {
    if (line.startsWith("event: ")) event = line.slice(7);
    else if (line.startsWith("data: ")) data.push(line.slice(6));
    else if (line.startsWith("data:")) data.push(line.slice(5));
  }
  if (data.length === 0) return null;
  return { event, data: data.join("\n") };
}

/** Incremental splitter: feed decoded text, get the complete events. */
export class StreamParser {
  private buffer = "";

  push(text: string): StreamEvent[] {
    this.buffer += text;
    // A "\r" may end one chunk and its "\n" start the next: normalise the
    // whole buffer, leaving a trailing "\r" until its partner arrives.
    const carry = this.buffer.endsWith("\r") ? "\r" : "";
    if (carry) this.buffer = this.buffer.slice(0, -1);
    this.buffer = this.buffer.replace(/\r\n/g, "\n");
    const out: StreamEvent[] = [];
    let idx: number;
    while ((idx = this.buffer.indexOf("\n\n")) !== -1) {
      const ev = parseBlock(this.buffer.slice(0, idx));
      this.buffer = this.buffer.slice(idx + 2);
      if (ev) out.push(ev);
    }
    this.buffer += carry;
    return out;
  }

  /** The unterminated remainder as one last event, if it holds data. */
  finish(): StreamEvent[] {
    const rest = this.buffer.replace(/\r\n/g, "\n");
    this.buffer = "";
    if (rest.trim() === "") return [];
    const ev = parseBlock(rest);
    return ev ? [ev] : [];
  }
}

/**
 * Reads a response body as an event stream. `onEvent` answers true for the
 * final event, which stops reading and cancels the body. Answers whether a
 * final event was seen.
 */
export async function readEventStream(
  body: ReadableStream<Uint8Array>,
  onEvent: (ev: StreamEvent) => boolean,
  flushRemainder: boolean,
): Promise<boolean> {
  const reader = body.getReader();
  const decoder = new TextDecoder("utf-8");
  const parser = new StreamParser();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      const events = done ? parser.push(decoder.decode()) : parser.push(decoder.decode(value, { stream: true }));
      if (done && flushRemainder) events.push(...parser.finish());
      for (const ev of events) {
        if (onEvent(ev)) {
          await reader.cancel().catch(() => undefined);
          return true;
        }
      }
      if (done) return false;
    }
  } finally {
    reader.releaseLock();
  }
}
