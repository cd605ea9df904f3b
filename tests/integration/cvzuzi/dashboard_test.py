"""The example Grafana dashboard against live data: a real service (CVZuziSvc -test uploading to
refserver on loopback) writes its metrics file, the real node exporter's textfile collector serves
it, a real Prometheus scrapes that every second, and every panel's query, with the dashboard's
variables as Grafana fills them, is evaluated through Prometheus' HTTP API and returns data.

Usage: dashboard_test.py BIN_DIR [unittest arguments]
"""
import json
import os
import re
import shutil
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ipc"))
import service_peers  # noqa: E402

DASHBOARD = os.path.join(HERE, "..", "..", "..", "packaging", "examples", "cvzuzi-dashboard.json")
NODE_EXPORTER = "/usr/bin/prometheus-node-exporter"
PROMETHEUS = "/usr/bin/prometheus"
# What Grafana puts in place of the dashboard's variables: "All" nodes, and a range that holds
# several scrapes of the 1 s interval below.
GRAFANA_FILLS = {"$__rate_interval": "1m", "$instance": ".*"}


def queries(dashboard):
    """(panel title, expression) of every query of every panel."""
    return [(panel["title"], target["expr"]) for panel in dashboard["panels"] for target in panel["targets"]]


class Dashboard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(DASHBOARD) as f:
            cls.dashboard = json.load(f)
        cls.dir = tempfile.mkdtemp(prefix="cvzuzi-dashboard")
        os.chmod(cls.dir, 0o755)
        cls.server = service_peers.RefServer(service_peers.BIN_DIR)
        exported = os.path.join(cls.dir, "textfiles")
        os.mkdir(exported, 0o755)
        cls.metrics_file = os.path.join(exported, "cvzuzi.prom")
        cls.svc = service_peers.Service(service_peers.BIN_DIR, dict(
            cls.server.account, SrvURL=cls.server.url(), SrvURL2=cls.server.url(), BackupExpireSecs=4294967295,
            MetricsFile=cls.metrics_file, BandwidthLimit="2M"))
        exporter_port = service_peers.free_port()
        cls.exporter = service_peers.Child([NODE_EXPORTER, "--web.listen-address=127.0.0.1:%d" % exporter_port,
                                            "--collector.disable-defaults", "--collector.textfile",
                                            "--collector.textfile.directory=" + exported], "node-exporter", cls.dir)
        config = os.path.join(cls.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % exporter_port)
        cls.prometheus_port = service_peers.free_port()
        cls.prometheus = service_peers.Child([PROMETHEUS, "--config.file=" + config,
                                              "--storage.tsdb.path=" + os.path.join(cls.dir, "tsdb"),
                                              "--web.listen-address=127.0.0.1:%d" % cls.prometheus_port],
                                             "prometheus", cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.prometheus.stop()
        cls.exporter.stop()
        cls.svc.cleanup()
        cls.server.cleanup()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def api(self, path, **params):
        url = "http://127.0.0.1:%d/api/v1/%s?%s" % (self.prometheus_port, path, urllib.parse.urlencode(params, True))
        with urllib.request.urlopen(url, timeout=10) as reply:
            answer = json.loads(reply.read())
        self.assertEqual(answer["status"], "success", answer)
        return answer["data"]

    def filled(self, expr):
        for variable, value in GRAFANA_FILLS.items():
            expr = expr.replace(variable, value)
        return expr

    def test_every_panel_returns_data_for_a_node_that_uploaded_and_rejected(self):
        self.svc.drop("counted.pdf", b"%PDF " + b"x" * 995)
        self.svc.drop("refused.exe", b"MZ")
        self.assertTrue(service_peers.wait_for(lambda: os.path.exists(os.path.join(self.svc.backup, "counted.pdf")),
                                               60), self.svc.log())
        # Several scrapes after the upload, so that every rate has samples on both sides of it.
        uploaded = service_peers.wait_for(lambda: self.api("query", query="max_over_time(cvzuzi_documents_uploaded_total"
                                                                            "[1m]) >= 1")["result"], 60, 0.5)
        self.assertTrue(uploaded, "Prometheus never saw the upload")
        self.assertTrue(service_peers.wait_for(
            lambda: self.api("query", query="count_over_time(cvzuzi_documents_uploaded_total[1m]) >= 5")["result"],
            30, 0.5))

        nodes = self.api("label/instance/values", **{"match[]": "cvzuzi_build_info"})
        self.assertEqual(len(nodes), 1, "the node variable lists the one node")
        for title, expr in queries(self.dashboard):
            with self.subTest(panel=title):
                result = self.api("query", query=self.filled(expr))["result"]
                self.assertTrue(result, "no data for %s" % self.filled(expr))

    def test_the_panels_show_every_metric_the_service_writes(self):
        self.assertTrue(service_peers.wait_for(lambda: os.path.exists(self.metrics_file), 10), self.svc.log())
        with open(self.metrics_file) as f:
            written = set(re.findall(r"^# TYPE (\w+) ", f.read(), re.M))
        self.assertIn("cvzuzi_bandwidth_limit_bytes_per_second", written)
        shown = set(re.findall(r"\b(cvzuzi_\w+|node_textfile_mtime_seconds)\b",
                               " ".join(expr for _, expr in queries(self.dashboard))))
        self.assertEqual(written - shown, set(), "metrics no panel shows")
        self.assertEqual(shown - written - {"node_textfile_mtime_seconds"}, set(), "panels of metrics not written")


if __name__ == "__main__":
    service_peers.main()
