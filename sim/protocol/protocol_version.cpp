// Filled in by the wire protocol.
