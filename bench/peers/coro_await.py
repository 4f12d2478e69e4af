"""Plain Python coroutines doing what the bridge's example coroutines do."""


async def return_value(value):
    return value


async def await_value(awaitable):
    return await awaitable
