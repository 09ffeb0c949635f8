// package-info.java: the description of the package com.qor.io.async.
/**
 * The binding of libqorasync and the completion-port layer over it.
 *
 * <p><b>The binding.</b> {@link com.qor.io.async.AsyncLibrary} declares the
 * library's natives as the library defines them: handles of ports and
 * channels are native addresses in {@code long}s, requests and completions are
 * native control blocks laid out as {@link com.qor.io.async.Iocb} describes.
 * {@link com.qor.io.async.AsyncLibrary#load()} finds and loads the library
 * (the jar's build without tracing unless {@code -Dqorasync.trace=true}).
 * A program on the binding owns all its memory: a block or buffer named in a
 * request must stay valid and untouched until the request's completion has
 * been harvested.
 *
 * <p><b>The layer.</b> {@link com.qor.io.async.CompletionPort} owns native
 * ports and the harvester threads that wait on them;
 * {@link com.qor.io.async.AsyncChannel} is a socket registered with a port,
 * with at most one read and one write outstanding, completing through a
 * {@link java.util.concurrent.CompletableFuture} or a
 * {@link java.nio.channels.CompletionHandler}.
 *
 * <p><b>Threads.</b> Ports, channels and pools are thread-safe. A request the
 * socket can serve at once completes on the calling thread (nested up to
 * {@value com.qor.io.async.AsyncChannel#MAX_NESTED_DELIVERIES} deep); every
 * other completes on a harvester thread of the port, which runs the handlers
 * of its channels and the tasks given to
 * {@link com.qor.io.async.CompletionPort#execute}: handlers must not block.
 *
 * <p><b>Buffers.</b> A buffer given to a read or write belongs to the request
 * until it completes; its position then advances by the bytes moved. Direct
 * buffers are used in place; heap buffers are copied through the port's
 * {@link com.qor.io.async.BufferPool}. A buffer a pooled read completes with
 * belongs to the caller, who hands it back with
 * {@link com.qor.io.async.AsyncChannel#release}.
 *
 * <p><b>Failures.</b> A failed transfer is a
 * {@link com.qor.io.async.TransferException} (an {@link java.io.IOException}
 * carrying the errno), a failure of the library an
 * {@link com.qor.io.async.AsyncException}.
 */
package com.qor.io.async;
