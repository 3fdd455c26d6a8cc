// Everything here starts before the page's load event (the server holds
// /late.svg back a little), so recorders that stop at the load see it all.
(function () {
  const steps = [];
  steps.push(fetch('/old').then((r) => r.text()));
  steps.push(fetch('/api/item', {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id: 7, name: 'seven' }),
  }).then((r) => r.text()));
  steps.push(fetch('/api/item', { method: 'HEAD' }));
  steps.push(new Promise((resolve) => {
    const ws = new WebSocket(location.origin.replace(/^http/, 'ws') + '/ws');
    ws.onopen = () => ws.send('hello');
    ws.onmessage = () => { ws.close(); resolve(); };
    ws.onerror = () => resolve();
  }));
  Promise.all(steps).finally(() => {
    document.documentElement.setAttribute('data-done', 'true');
  });
})();
