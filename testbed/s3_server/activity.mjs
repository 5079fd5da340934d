// What the server saw: every request (method, path, query, headers, time,
// connection, reply status), every connection with its request count, and
// the multipart parts in flight (UploadPart requests begun and not yet
// answered) with their high-water mark. Used from the event loop only.

const MAX_RECORDS = 200000;

export class Activity {
  constructor() {
    this.records = [];
    this.nextSeq = 1;
    this.connectionList = [];
    this.nextConnection = 1;
    this.tlsErrors = 0;
    this.inFlight = 0;
    this.maxInFlight = 0;
    this.inFlightByUpload = new Map(); // upload id -> { now, max }
  }

  connectionOpened(socket, nowMs) {
    const entry = {
      id: this.nextConnection++,
      opened_ms: nowMs,
      closed_ms: null,
      requests: 0,
      remote_port: socket.remotePort,
    };
    this.connectionList.push(entry);
    socket.once('close', () => {
      entry.closed_ms = Date.now();
    });
    return entry;
  }

  // request: the parsed request; connection: the entry of connectionOpened.
  begin(request, connection) {
    if (connection) connection.requests++;
    const record = {
      seq: this.nextSeq++,
      connection: connection?.id ?? 0,
      time_ms: Date.now(),
      method: request.method,
      path: request.rawPath,
      query: request.rawQuery,
      headers: request.headers,
      operation: request.operation,
      bucket: request.bucket ?? null,
      key: request.key ?? null,
      status: null,
      fault: null,
      finished: false,
    };
    this.records.push(record);
    if (this.records.length > MAX_RECORDS) this.records.splice(0, this.records.length - MAX_RECORDS);
    return record;
  }

  end(record, status, complete) {
    record.status = status;
    record.finished = complete;
  }

  requests(since = 0) {
    return this.records.filter((r) => r.seq > since);
  }

  clearRequests() {
    this.records = [];
  }

  partStarted(uploadId) {
    this.inFlight++;
    this.maxInFlight = Math.max(this.maxInFlight, this.inFlight);
    const entry = this.inFlightByUpload.get(uploadId) ?? { now: 0, max: 0 };
    entry.now++;
    entry.max = Math.max(entry.max, entry.now);
    this.inFlightByUpload.set(uploadId, entry);
  }

  partEnded(uploadId) {
    this.inFlight--;
    const entry = this.inFlightByUpload.get(uploadId);
    if (entry) entry.now--;
  }

  multipartStats() {
    return {
      in_flight: this.inFlight,
      max_in_flight: this.maxInFlight,
      uploads: [...this.inFlightByUpload].map(([id, e]) => ({ upload_id: id, in_flight: e.now, max_in_flight: e.max })),
    };
  }

  resetMultipartStats() {
    this.maxInFlight = this.inFlight;
    for (const [id, e] of this.inFlightByUpload) {
      if (e.now === 0) this.inFlightByUpload.delete(id);
      else e.max = e.now;
    }
  }

  connections() {
    return { connections: this.connectionList, tls_errors: this.tlsErrors };
  }
}
