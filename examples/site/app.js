// Lists the commands from data/commands.json.  A cookie is set first so the
// recorded request for the JSON document carries one.
(function () {
  'use strict';
  document.cookie = 'velmic_visit=1; path=/; SameSite=Lax';
  var list = document.getElementById('commands');
  var status = document.getElementById('status');
  fetch('data/commands.json?lang=en', { headers: { 'Accept': 'application/json' } })
    .then(function (response) {
      if (!response.ok) throw new Error('HTTP ' + response.status);
      return response.json();
    })
    .then(function (data) {
      list.textContent = '';
      data.commands.forEach(function (c) {
        var item = document.createElement('li');
        var name = document.createElement('code');
        name.textContent = c.name;
        item.appendChild(name);
        item.appendChild(document.createTextNode(' ' + c.summary));
        list.appendChild(item);
      });
      status.textContent = data.commands.length + ' commands, version ' + data.version;
      document.body.setAttribute('data-loaded', 'true');
    })
    .catch(function (err) {
      list.textContent = 'Could not load the command list: ' + err.message;
      document.body.setAttribute('data-loaded', 'error');
    });
}());
