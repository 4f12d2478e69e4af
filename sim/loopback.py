"""Running an aiohttp application on 127.0.0.1, in a thread of its own or on the caller's loop."""

from __future__ import annotations

import asyncio
import threading
from typing import Any, Awaitable, Callable, Optional

from aiohttp import web


class LoopbackServer:
    """One aiohttp application bound to `host`:`port` (port 0 picks a free one).

    `start_in_thread()` runs it on a private event loop in a daemon thread, so that
    synchronous tests and clients on any other loop can use it; `await start()`
    runs it on the running loop instead. `call()` runs a coroutine function on the
    server's loop from any thread.
    """

    def __init__(self, app_factory: Callable[[], web.Application], host: str = "127.0.0.1", port: int = 0):
        self._app_factory = app_factory
        self.host = host
        self.port = port
        self.loop: Optional[asyncio.AbstractEventLoop] = None
        self._runner: Optional[web.AppRunner] = None
        self._thread: Optional[threading.Thread] = None

    # -- addresses ---------------------------------------------------------
    @property
    def url(self) -> str:
        return f"http://{self.host}:{self.port}"

    @property
    def ws_url(self) -> str:
        return f"ws://{self.host}:{self.port}"

    @property
    def running(self) -> bool:
        return self._runner is not None

    # -- on the running loop -----------------------------------------------
    async def start(self) -> "LoopbackServer":
        if self._runner is not None:
            raise RuntimeError("server already running")
        self.loop = asyncio.get_running_loop()
        runner = web.AppRunner(self._app_factory(), access_log=None, handle_signals=False)
        await runner.setup()
        site = web.TCPSite(runner, self.host, self.port, shutdown_timeout=0.1, reuse_address=True)
        try:
            await site.start()
        except BaseException:
            await runner.cleanup()
            raise
        self.port = site._server.sockets[0].getsockname()[1]
        self._runner = runner
        return self

    async def close(self) -> None:
        runner, self._runner = self._runner, None
        if runner is not None:
            await runner.cleanup()

    # -- in a thread of its own --------------------------------------------
    def start_in_thread(self, timeout: float = 10.0) -> "LoopbackServer":
        ready = threading.Event()
        failure: list[BaseException] = []

        def run() -> None:
            loop = asyncio.new_event_loop()
            asyncio.set_event_loop(loop)
            try:
                loop.run_until_complete(self.start())
            except BaseException as exc:  # reported to the starting thread
                failure.append(exc)
                ready.set()
                loop.close()
                return
            ready.set()
            try:
                loop.run_forever()
            finally:
                loop.run_until_complete(self.close())
                pending = [t for t in asyncio.all_tasks(loop) if not t.done()]
                for t in pending:
                    t.cancel()
                if pending:
                    loop.run_until_complete(asyncio.gather(*pending, return_exceptions=True))
                loop.run_until_complete(loop.shutdown_asyncgens())
                loop.close()

        self._thread = threading.Thread(target=run, name=f"loopback-{id(self):x}", daemon=True)
        self._thread.start()
        if not ready.wait(timeout):
            raise RuntimeError("loopback server did not start in time")
        if failure:
            self._thread.join()
            self._thread = None
            raise failure[0]
        return self

    def stop_thread(self, timeout: float = 10.0) -> None:
        thread, self._thread = self._thread, None
        if thread is None or self.loop is None:
            return
        self.loop.call_soon_threadsafe(self.loop.stop)
        thread.join(timeout)

    # -- crossing threads ------------------------------------------------------
    def in_loop_thread(self) -> bool:
        try:
            return asyncio.get_running_loop() is self.loop
        except RuntimeError:
            return False

    def call(self, fn: Callable[..., Awaitable[Any]], *args: Any, timeout: float = 10.0) -> Any:
        """Run `fn(*args)` on the server's loop.

        From another thread this waits for the result; on the server's own loop it
        schedules the coroutine and returns its task.
        """
        if self.loop is None:
            raise RuntimeError("server not running")
        if self.in_loop_thread():
            return asyncio.ensure_future(fn(*args))
        return asyncio.run_coroutine_threadsafe(fn(*args), self.loop).result(timeout)


class Served:
    """Address and life of an object that serves through its `_server` (a `LoopbackServer`):
    `url`, `ws_url`, `port`, `start()` / `stop()` in a thread of its own, `with obj:`."""

    _server: LoopbackServer

    @property
    def url(self) -> str:
        return self._server.url

    @property
    def ws_url(self) -> str:
        return self._server.ws_url

    @property
    def port(self) -> int:
        return self._server.port

    def start(self):
        self._server.start_in_thread()
        return self

    def stop(self) -> None:
        self._server.stop_thread()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc) -> None:
        self.stop()
