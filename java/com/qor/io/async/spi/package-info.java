// package-info.java: the description of the package com.qor.io.async.spi.
/**
 * A NIO.2 provider on libqorasync: the JDK's
 * {@link java.nio.channels.AsynchronousSocketChannel},
 * {@link java.nio.channels.AsynchronousServerSocketChannel} and
 * {@link java.nio.channels.AsynchronousChannelGroup} on the layer's completion
 * ports, for programs written against {@code java.nio.channels}.
 *
 * <p>Select it with
 * {@code -Djava.nio.channels.spi.AsynchronousChannelProvider=com.qor.io.async.spi.QorasyncChannelProvider}
 * and the jar on the class path; nothing else in the program changes.
 *
 * <p><b>Threads.</b> A group's threads are its own and harvest its completion
 * ports; handlers run as the {@code java.nio.channels} javadoc says for a
 * group of that kind. <b>Buffers</b> belong to the operation until it
 * completes, as for the JDK's channels. What differs from the JDK's provider
 * is listed in {@link com.qor.io.async.spi.QorasyncChannelProvider}.
 */
package com.qor.io.async.spi;
