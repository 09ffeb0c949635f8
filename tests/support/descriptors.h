// descriptors.h: the open-descriptor count behind the suite's leak checks.
#pragma once

int openDescriptors();  // sockets, pipes, eventfds and epoll instances open in this process
