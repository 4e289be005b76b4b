"""zo-engine in process: `Session` drives one engine session of the `_zo_engine` extension."""

from ._zo_engine import (  # noqa: F401
    EngineBackendError,
    EngineError,
    EngineInferenceError,
    EngineStateError,
    GenerateStreamIterator,
    Session,
)
