/*
 * Runs a route's work in a background task that sends the result through a later answer, or
 * directly on the calling thread when no task group exists.
 */
#include "handlers/later_work.hpp"

#include <string>
#include <utility>

#include "handlers/runtime.hpp"

namespace kestrin::handlers {

Response answer_later(std::string_view task, std::function<Response(std::stop_token)> work) {
  std::shared_ptr<const Runtime> rt = runtime();
  if (!rt || !rt->tasks) return work(rt ? rt->stop : std::stop_token());
  http_server::LaterAnswer answer;
  // Made before the answer is moved into the task below.
  Response later = Response::later(answer);
  auto spawned =
      rt->tasks->spawn(std::string(task), [work = std::move(work), answer = std::move(answer),
                                           backend_stop = rt->stop](std::stop_token own) mutable {
        // Declared before both callbacks, which refer to it, so it is destroyed after them.
        std::stop_source any;
        std::stop_callback on_own(own, [&] { any.request_stop(); });
        std::stop_callback on_backend(backend_stop, [&] { any.request_stop(); });
        answer.send(work(any.get_token()));
      });
  if (!spawned) return Response::error(500, spawned.error().display());
  return later;
}

}  // namespace kestrin::handlers
