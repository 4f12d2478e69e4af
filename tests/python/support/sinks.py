"""A telemetry sink that records the reports published to it.

    sink = RecordingSink()                    # or RecordingSink(OSError("disk full")): records, then raises
    engine._telemetry = sink
    ...
    (report,) = sink.reports
"""


class RecordingSink:
    def __init__(self, error=None):
        self.reports = []
        self.error = error

    def publish(self, report):
        self.reports.append(report)
        if self.error:
            raise self.error
